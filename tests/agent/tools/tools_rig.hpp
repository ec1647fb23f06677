// Shared set-up of the process tools' tests: a runtime, awaiting a task from the test's thread, and
// a tool context over a fresh working directory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/core/tool.hpp"
#include "base/runtime.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"

namespace tools_rig {

template <class T>
T run(base::Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

// True while a process (or a process group, for a negative id) exists.
inline bool alive(int id) { return ::kill(id, 0) == 0; }

using test_support::group_ends;
using test_support::group_members;
using test_support::group_runs;

// Opens the FIFO at `path` for reading and returns its first line once a writer has sent it (empty
// when none came within the 60 s bound that keeps a run that never writes from hanging the test).
inline std::string read_fifo_line(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd one{.fd = fd, .events = POLLIN, .revents = 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (::poll(&one, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) continue;
    char buffer[64];
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0)
      break;  // the writer closed without a line feed
  }
  ::close(fd);
  return text.substr(0, text.find('\n'));
}

// Milliseconds since `start`.
inline long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

class ToolsTest {
 protected:
  agent::ToolContext context(std::string session = "s1") const {
    agent::ToolContext ctx;
    ctx.roots = {dir_.path()};
    ctx.session_id = std::move(session);
    return ctx;
  }

  base::Runtime runtime_{base::Runtime::Options{.io_threads = 2, .blocking_threads = 2}};
  test_support::TempDir dir_;
};

}  // namespace tools_rig
