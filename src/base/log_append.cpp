#include "base/log_append.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace base {
namespace log_append_detail {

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

// Where this append's writes landed: with O_APPEND each write goes to the end of the file as it is
// then, so another writer that does not take the lock may put its bytes between two of them.
class OwnWrites {
 public:
  explicit OwnWrites(int fd) : fd_(fd) {}

  // Writes all of `bytes`, going on after a short write and noting where each part landed; 0 or
  // the errno value of the failure.
  int write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;
      written_ += n;
      // The file's offset is the end of what this write put there.
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      if (end < 0) {
        known_ = false;
      } else if (count_ > 0 && parts_[count_ - 1].second == end - n) {
        parts_[count_ - 1].second = end;
      } else if (count_ < parts_.size()) {
        parts_[count_++] = {end - n, end};
      } else {
        known_ = false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  // Cuts the file back by what this append wrote at its end, and only that: bytes another writer
  // added after them stay, and so do this append's own bytes before those (they cannot go without
  // what follows them).
  void take_back(off_t before) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return;
    off_t end = info.st_size;
    if (!known_) {
      // Where a part landed is unknown: the file goes back to its length before only when that and
      // what was written account for all of it.
      if (end != before + written_) return;
      end = before;
    } else {
      while (count_ > 0 && parts_[count_ - 1].second == end) end = parts_[--count_].first;
    }
    if (end == info.st_size) return;
    while (::ftruncate(fd_, end) != 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
  bool known_ = true;
  off_t written_ = 0;
  // Room for the parts without allocating (an append may be what a process short of memory does
  // last); past it, where they landed is taken as unknown.
  std::array<std::pair<off_t, off_t>, 16> parts_{};
  std::size_t count_ = 0;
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

  d::OwnWrites writes(fd);
  int failed = 0;
  if (last != '\n') {
    std::string marked(kCutLineEnd);
    marked += lines;
    failed = writes.write_all(marked);
  } else {
    failed = writes.write_all(lines);
  }
  // What the write put there goes again: readers find the file as it was.
  if (failed != 0) writes.take_back(before);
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

Result<UniqueFd> open_log_file(const std::filesystem::path& path, std::filesystem::perms mode) {
  // A link at the name is not followed: a log is appended where the application keeps it, never
  // to a file that a link put there names. O_NONBLOCK: a FIFO opens without waiting for a reader.
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                     static_cast<mode_t>(mode)));
  const auto not_a_file = [&] { return fail("不是普通文件：" + path.filename().string(), ErrorKind::Io); };
  if (!fd) {
    const int error = errno;
    // What the open said (ELOOP for a link, EISDIR for a folder, ENXIO for a socket) is no account
    // of what stands there: its kind decides.
    const UniqueFd place(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (place && ::fstat(place.get(), &info) == 0 && !S_ISREG(info.st_mode)) return not_a_file();
    return fail(os_error(error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error(errno));
  if (!S_ISREG(info.st_mode)) return not_a_file();
  // Writes wait for room as they always did; only the open was not to wait.
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags >= 0) ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK);
  return fd;
}

Status append_lines(const std::filesystem::path& path, std::string_view lines, std::filesystem::perms mode) {
  auto fd = open_log_file(path, mode);
  if (!fd) return fail(std::move(fd.error()));
  if (const int failed = append_lines(fd->get(), lines); failed != 0) {
    if (failed == EINVAL) return fail("不是普通文件：" + path.filename().string(), ErrorKind::Io);
    return fail(os_error(failed));
  }
  return {};
}

}  // namespace base
