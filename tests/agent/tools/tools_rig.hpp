// Shared set-up of the process tools' tests: a runtime, awaiting a task from the test's thread, and
// a tool context over a fresh working directory.
#pragma once

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "agent/core/tool.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tools_rig {

template <class T>
T run(base::Runtime& runtime, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

// True while a process (or a process group, for a negative id) exists.
inline bool alive(int id) { return ::kill(id, 0) == 0; }

// True while a process of group `pgid` runs (zombies, which wait for init to reap them, are dead).
inline bool group_runs(int pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z') return true;
  }
  return false;
}

// True once no process of group `pgid` runs, allowing a second for SIGKILL to land.
inline bool group_ends_soon(int pgid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (group_runs(pgid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !group_runs(pgid);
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
