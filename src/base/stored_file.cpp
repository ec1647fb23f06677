#include "base/stored_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/os_error.hpp"

namespace base {

namespace stored_file_detail {

std::unexpected<Error> open_failure(int code, const std::filesystem::path& path) {
  if (code == EINVAL) return fail("不是普通文件：" + path.filename().string(), ErrorKind::InvalidInput);
  return fail(os_error_text(code), ErrorKind::Io);
}

}  // namespace stored_file_detail

std::expected<RegularFile, int> open_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  return open_regular_file_at(AT_FDCWD, path, follow);
}

std::expected<RegularFile, int> open_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                     FollowLinks follow) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
  const int no_follow = follow == FollowLinks::Yes ? 0 : O_NOFOLLOW;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow;
  RegularFile out{UniqueFd(::openat(dir_fd, name.c_str(), flags)), 0};
  if (!out.fd) {
    const int error = errno;
    if (error == ENOENT || (error == ELOOP && follow == FollowLinks::No)) return std::unexpected(error);
    // What the open said is no account of what stands there (a socket answers ENXIO, a device
    // without its driver ENODEV): its kind decides.
    const UniqueFd place(::openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC | no_follow));
    struct stat info {};
    if (place && ::fstat(place.get(), &info) == 0 && !S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
    return std::unexpected(error);
  }
  struct stat info {};
  if (::fstat(out.fd.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  out.size = static_cast<std::uint64_t>(info.st_size);
  return out;
}

int not_regular_cause(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
}

std::expected<std::string, int> read_file_range(int fd, std::uint64_t offset, std::size_t limit) {
  std::string out;
  // Sized up front from what the file holds now, so that a large read makes no growing copies.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > offset)
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, info.st_size - offset)));
  std::array<char, 65536> buffer;
  while (out.size() < limit) {
    const std::size_t want = std::min(buffer.size(), limit - out.size());
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, std::string> read_regular_file_text(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  const int error = !file && file.error() == EINVAL ? not_regular_cause(path) : file ? 0 : file.error();
  if (error == EINVAL) return std::unexpected(std::string("不是普通文件"));
  if (error != 0) return std::unexpected(os_error_text(error));
  auto bytes = read_file_range(file->fd.get(), 0, SIZE_MAX);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  return std::move(*bytes);
}

Result<std::optional<StoredHead>> read_stored_file_head(const std::filesystem::path& path,
                                                        std::size_t limit) {
  auto file = open_regular_file(path);
  if (!file) {
    if (file.error() == ENOENT) return std::optional<StoredHead>();
    return stored_file_detail::open_failure(file.error(), path);
  }
  StoredHead out;
  out.size = file->size;
  auto bytes = read_file_range(file->fd.get(), 0, limit);
  if (!bytes) return fail(os_error_text(bytes.error()), ErrorKind::Io);
  out.bytes = std::move(*bytes);
  // The file may have grown since it was opened.
  out.size = std::max<std::uint64_t>(out.size, out.bytes.size());
  return std::optional<StoredHead>(std::move(out));
}

Result<std::optional<std::string>> read_stored_file(const std::filesystem::path& path, std::size_t limit) {
  // One byte past the limit tells a file that is too long, also one that grew since it was opened.
  auto head = read_stored_file_head(path, limit == SIZE_MAX ? limit : limit + 1);
  if (!head) return fail(std::move(head.error()));
  if (!*head) return std::optional<std::string>();
  if ((*head)->bytes.size() > limit) return fail("文件过大：" + path.filename().string(), ErrorKind::Parse);
  return std::optional<std::string>(std::move((*head)->bytes));
}

}  // namespace base
