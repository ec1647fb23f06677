#include "app/local_store/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/clock.hpp"

namespace app::local_store {

base::Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::fail(std::strerror(errno), base::ErrorKind::Io);
  }
  std::string data;
  // Sized up front, so that a large file is read without growing copies.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::fail(std::strerror(err), base::ErrorKind::Io);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

base::Result<std::filesystem::path> set_state_file_aside(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += ".corrupt-" + std::to_string(base::now_unix_millis());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return base::fail(ec.message(), base::ErrorKind::Io);
  return aside;
}

}  // namespace app::local_store
