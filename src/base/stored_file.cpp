#include "base/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace base {

namespace stored_file_detail {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<Error> io_failure(int code) { return fail(os_error_text(code), ErrorKind::Io); }

}  // namespace stored_file_detail

Result<std::optional<std::string>> read_stored_file(const std::filesystem::path& path, std::size_t limit) {
  using stored_file_detail::io_failure;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
  stored_file_detail::Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return io_failure(errno);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return io_failure(errno);
  if (!S_ISREG(info.st_mode))
    return fail("不是普通文件：" + path.filename().string(), ErrorKind::InvalidInput);
  std::string data;
  // Sized up front, so that a large file is read without growing copies.
  if (info.st_size > 0) data.reserve(std::min(static_cast<std::size_t>(info.st_size), limit) + 1);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > limit) return fail("文件过大：" + path.filename().string(), ErrorKind::Parse);
  }
  return std::optional<std::string>(std::move(data));
}

}  // namespace base
