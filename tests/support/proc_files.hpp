// Reading the files of /proc/<pid>: a process that ends while one of its files is read fails the
// read (ESRCH), which a stream's iterator throws from. These give what could be read instead.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

// The whole of a /proc file, or what could be read of it; empty when it cannot be opened.
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// A field of this process's /proc/self/status in KiB (VmRSS, VmHWM: the peak resident memory so
// far); 0 when it is not there.
inline std::uint64_t own_status_kib(std::string_view name) {
  std::istringstream status(read_proc_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
      return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

// Whether the thread `tid` of this process is asleep in a timed wait now, read without allocating.
inline bool asleep_in_a_timed_wait(pid_t tid) {
  char full[64];
  std::snprintf(full, sizeof full, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  const int fd = ::open(full, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  long number = -1;
  std::from_chars(text, text + got, number);
  return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

}  // namespace test_support
