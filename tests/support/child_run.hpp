// Running a piece of a test in a child process of its own (its limits, its heap and its fate its
// own: a resource limit, std::terminate, a signal), waited for by our own deadline, and reading
// what it reported in a file.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// Waits for the child to end, by our own deadline (it is killed past it); its wait status.
inline int wait_child(pid_t child, std::chrono::milliseconds deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    int polled;
    while ((polled = ::poll(&ended, 1, static_cast<int>(deadline.count()))) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (polled == 0) ::kill(child, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// How a child ended that did not exit with 0: "ended on signal <n>" or "exited <code>".
inline std::string child_failure(int status) {
  if (!WIFEXITED(status)) return "ended on signal " + std::to_string(WTERMSIG(status));
  return "exited " + std::to_string(WEXITSTATUS(status));
}

// The whole of a file, empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `body` (returning the exit status) in a child; the report it left in `report` when it
// exited with 0, else child_failure's text.
template <class Body>
std::string in_child(const std::filesystem::path& report, std::chrono::milliseconds deadline, Body body) {
  std::filesystem::remove(report);
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    // Nothing the child throws may reach the test runner it was copied from.
    int code = 4;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  const int status = wait_child(child, deadline);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return child_failure(status);
  return file_text(report);
}

// Runs `body` (returning the exit code) in a child and answers how the child ended: "" for exit
// code 0, else child_failure's text. Nothing the child throws reaches the test runner it was
// copied from.
template <class Body>
std::string run_in_child(Body body, std::chrono::milliseconds deadline) {
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    int code = 4;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  const int status = wait_child(child, deadline);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return child_failure(status);
}

}  // namespace test_support
