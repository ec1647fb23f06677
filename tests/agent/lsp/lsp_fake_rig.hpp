// Runs coroutines of the LSP client on a runtime, and starts the scripted fake server.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent/lsp/lsp_tool.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace lsp_test {

using base::Json;

template <class T>
T run(base::Runtime& runtime, boost::asio::awaitable<T> op) {
  return boost::asio::co_spawn(runtime.executor(), std::move(op), boost::asio::use_future).get();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The scripted server of one test: its runs (one list of steps per start) and the log it keeps.
class FakeServer {
 public:
  explicit FakeServer(const Json& runs) { std::ofstream(dir_ / "script.json") << runs.dump(); }

  agent::lsp::LspServerConfig config() const {
    return {
        "python3", {TV_FAKE_LSP_SERVER, (dir_ / "script.json").string(), log_path().string()}, std::nullopt};
  }
  std::filesystem::path log_path() const { return dir_ / "log.jsonl"; }
  const test_support::TempDir& dir() const { return dir_; }

  // Every line of the log: "start" for each start of the server, then the messages it read.
  std::vector<Json> log() const {
    std::vector<Json> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  std::vector<Json> messages(const std::string& method) const {
    std::vector<Json> found;
    for (const Json& line : log()) {
      if (line.is_object() && line.value("method", "") == method) found.push_back(line);
    }
    return found;
  }
  // Waits (up to a hang guard of 90 s) until the server has read a message of `method`.
  bool saw(const std::string& method) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!messages(method).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  test_support::TempDir dir_;
};

// The steps of a handshake that succeeds.
inline Json handshake() {
  return Json::array(
      {{{"read", "initialize"}}, {{"reply", {{"result", Json::object()}}}}, {{"read", "initialized"}}});
}

inline Json steps(Json first, const Json& more) {
  for (const Json& step : more) first.push_back(step);
  return first;
}

}  // namespace lsp_test
