// Shared pieces of the hook tests: a scratch directory, /bin/sh hooks, file helpers and a runner
// for one coroutine on its own io_context.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fstream>
#include <iterator>
#include <string>

#include "agent/app/hooks/runnable_hook.hpp"
#include "agent/turn/turn_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace hooks_test {

using test_support::read_file;
using test_support::write_file;

namespace fs = std::filesystem;
using turn_test::run;

// A hook that runs `script` through /bin/sh.
inline agent::app::HookSpec shell_hook(std::string script, std::string event = "PreToolUse",
                                       std::string matcher = "") {
  agent::app::HookSpec hook;
  hook.plugin = "user";
  hook.event = std::move(event);
  hook.matcher = std::move(matcher);
  hook.program = "/bin/sh";
  hook.args = {"-c", std::move(script)};
  return hook;
}

// A single-quoted shell word.
inline std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A script that prints `json` (no single quotes inside) and exits with `status`.
inline std::string print_script(const std::string& json, int status = 0) {
  return "printf '%s' " + sh_quote(json) + "; exit " + std::to_string(status);
}

// Waits (without sleeping) until process `pid` has ended; false when it still runs after `limit`.
inline bool process_ends(int pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ready{fd, POLLIN, 0};
  const int n = ::poll(&ready, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return n == 1;
}

}  // namespace hooks_test
