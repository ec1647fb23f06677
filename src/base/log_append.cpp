#include "base/log_append.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace base {
namespace log_append_detail {

// Writes all of `bytes`, going on after a short write; 0 or the errno value of the failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Holds the file's exclusive lock until it goes.
class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~HeldLock() { ::flock(fd_, LOCK_UN); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

}  // namespace log_append_detail

int append_lines(int fd, std::string_view lines) {
  namespace d = log_append_detail;
  if (lines.empty()) return 0;
  const d::HeldLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  // A FIFO or a device would take the lines and keep them nowhere (a FIFO nobody reads, until it
  // is full and the write waits for good).
  if (!S_ISREG(info.st_mode)) return EINVAL;
  const off_t before = info.st_size;
  char last = '\n';
  if (before > 0 && ::pread(fd, &last, 1, before - 1) < 0) return errno;

  int failed = 0;
  if (last != '\n') {
    std::string marked(kCutLineEnd);
    marked += lines;
    failed = d::write_all(fd, marked);
  } else {
    failed = d::write_all(fd, lines);
  }
  if (failed != 0) {
    // What the write put there goes again: readers find the file as it was.
    while (::ftruncate(fd, before) != 0 && errno == EINTR) {
    }
  }
  return failed;
}

bool ends_inside_a_character(std::string_view line) {
  // The last character begun: its first byte and the continuation bytes after it, at most four.
  std::size_t lead = line.size();
  while (lead > 0 && line.size() - lead < 4) {
    --lead;
    if ((static_cast<unsigned char>(line[lead]) & 0xC0) != 0x80) break;
  }
  if (lead == line.size()) return false;
  const auto first = static_cast<unsigned char>(line[lead]);
  if (first < 0xC2 || first > 0xF4) return false;  // ASCII, a continuation or no first byte at all
  const std::size_t wanted = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
  const std::size_t begun = line.size() - lead;
  if (begun >= wanted || !is_valid_utf8(line.substr(0, lead))) return false;
  // The bytes begun start a well-formed character when some continuation completes them; one of
  // these three does for every first byte (E0 wants A0 or more next, F0 90, ED and F4 less).
  for (const char fill : {'\x80', '\x90', '\xA0'}) {
    std::string whole(line.substr(lead));
    whole.append(wanted - begun, fill);
    if (is_valid_utf8(whole)) return true;
  }
  return false;
}

Status append_lines(const std::filesystem::path& path, std::string_view lines, std::filesystem::perms mode) {
  UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) return fail(os_error(errno));
  if (const int failed = append_lines(fd.get(), lines); failed != 0) {
    if (failed == EINVAL) return fail("不是普通文件：" + path.filename().string(), ErrorKind::Io);
    return fail(os_error(failed));
  }
  return {};
}

}  // namespace base
