// Runs the MCP client's coroutines on a runtime, and finds the npm fixtures of tests/fakes/mcp.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <string_view>

#include "base/log_setup.hpp"
#include "base/log_writer.hpp"
#include "base/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mcp_test {

// Gives the MCP tests a blocking bridge into coroutines, a whole-file reader and a check for npm
// and its installed packages. The bridge spawns the operation on the runtime's executor and waits
// on a future, so a result or an exception comes back on the test's thread. Call it from outside
// the runtime: a runtime thread that waits here cannot drive the operation it waits for. The
// fixture macro looks for the SDK directory first and asks about npm only when that is absent.
template <class T>
T run(base::Runtime& runtime, boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(runtime.executor(), std::move(op), boost::asio::use_future).get();
}

using LogCapture = test_support::LogCapture;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool npm_available() {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  std::size_t start = 0;
  // The bound is inclusive so that a PATH ending in a colon gives one last empty entry, which is
  // skipped below. For "/a:/b" the entries start at 0 and 3, and finding no second colon ends the
  // loop.
  while (start <= rest.size()) {
    const auto colon = rest.find(':', start);
    const std::string dir =
        rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::error_code ec;
    // The error_code overload turns a directory that is absent or unreadable into "no match"
    // instead of an exception.
    if (!dir.empty() && std::filesystem::is_regular_file(std::filesystem::path(dir) / "npm", ec)) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

inline const std::filesystem::path& fixtures_dir() {
  static const std::filesystem::path dir = TV_MCP_FIXTURES_DIR;
  return dir;
}

// Skips the test only when npm itself is missing; with npm, the fixtures must have been installed
// (scripts/run-tests.sh runs `npm ci` in tests/fakes/mcp).
#define TV_REQUIRE_MCP_FIXTURES()                                                                        \
  do {                                                                                                   \
    if (!std::filesystem::exists(mcp_test::fixtures_dir() / "node_modules/@modelcontextprotocol/sdk")) { \
      if (!mcp_test::npm_available())                                                                    \
        GTEST_SKIP() << "npm is not installed: the npm MCP servers are missing";                         \
      FAIL() << "run `npm ci` in tests/fakes/mcp (scripts/run-tests.sh does)";                           \
    }                                                                                                    \
  } while (0)

}  // namespace mcp_test
