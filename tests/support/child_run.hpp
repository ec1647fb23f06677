// Running a test's body in a child process of its own (fork), so that what it changes for the
// whole process (a resource limit, its heap) or how it ends (a signal, std::terminate) is its own.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

namespace test_support {

// Waits for the child to end, by our own deadline (it is killed past it); its wait status.
inline int wait_child(pid_t child, std::chrono::milliseconds guard) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    int polled;
    while ((polled = ::poll(&ended, 1, static_cast<int>(guard.count()))) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (polled == 0) ::kill(child, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs `body` (returning the exit code) in a child and answers how the child ended: "" for exit
// code 0, else "exited N" or "ended on signal N". Nothing the child throws reaches the test runner
// it was copied from.
template <class Body>
std::string run_in_child(Body body, std::chrono::milliseconds guard) {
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
  const int status = wait_child(child, guard);
  if (!WIFEXITED(status)) return "ended on signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exited " + std::to_string(WEXITSTATUS(status));
  return "";
}

}  // namespace test_support
