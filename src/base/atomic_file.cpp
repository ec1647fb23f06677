#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/os_error.hpp"

namespace base::atomic_file_detail {

std::atomic<std::uint64_t> g_ticket_counter{0};

std::unexpected<Error> io_failure(int code) { return fail(os_error_text(code), ErrorKind::Io); }

// Length of the longest valid UTF-8 prefix of a sequence starting at text[0]
// (0 when text[0] cannot start one), and whether the whole sequence is there.
struct Utf8Step {
  std::size_t valid = 0;
  bool complete = false;
};

Utf8Step utf8_step(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 < 0x80) return {1, true};
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {0, false};
  }
  std::size_t i = 1;
  for (; i < need && i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xbf;
  }
  return {i, i == need};
}

// Invalid byte sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const Utf8Step step = utf8_step(text);
    if (step.complete) {
      out.append(text.substr(0, step.valid));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    text.remove_prefix(step.valid == 0 ? 1 : step.valid);
  }
  return out;
}

// Removes the temporary file unless it was handed over by a successful rename.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (fd_ >= 0) ::close(fd_);
    if (!released_) ::unlink(path_.c_str());  // best effort; the result is ignored
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  void set_fd(int fd) { fd_ = fd; }
  int close_fd() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void release() { released_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool released_ = false;
};

}  // namespace base::atomic_file_detail

namespace base {

namespace atomic_file_detail {

std::uint64_t take_ticket() { return g_ticket_counter.fetch_add(1, std::memory_order_relaxed); }

std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t pid,
                                    std::uint64_t ticket) {
  // Lexical split: trailing slashes do not count, as they do not name another file.
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string dir;
  if (slash == std::string::npos) {
    dir.clear();  // bare file name: relative to the current directory, like the target
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = text.substr(0, slash);
  }
  // A root, "." or ".." names no file of its own.
  if (name.empty() || name == "." || name == "..") name = "data";
  const std::string temp_name =
      "." + lossy_utf8(name) + "." + std::to_string(pid) + "." + std::to_string(ticket) + ".tmp";
  return dir.empty() ? std::filesystem::path(temp_name) : std::filesystem::path(dir) / temp_name;
}

}  // namespace atomic_file_detail

Status write_atomic(const std::filesystem::path& path, ByteView bytes, std::filesystem::perms mode) {
  namespace detail = atomic_file_detail;
  const std::uint64_t ticket = detail::take_ticket();
  const std::filesystem::path temp =
      detail::temp_path_for(path, static_cast<std::uint64_t>(::getpid()), ticket);

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return detail::io_failure(errno);
  detail::TempFileGuard guard(temp.native());
  guard.set_fd(fd);

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return detail::io_failure(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return detail::io_failure(errno);
  if (guard.close_fd() != 0) return detail::io_failure(errno);

  if (::rename(temp.c_str(), path.c_str()) != 0) return detail::io_failure(errno);
  guard.release();
  return {};
}

}  // namespace base
