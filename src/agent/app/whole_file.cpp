/*
 * Reads files through plain descriptors in fixed-size chunks, retrying reads that a signal
 * interrupts. The two readers treat a failed read differently: the first keeps the bytes read so
 * far beside the error, the second returns nothing.
 */
#include "agent/app/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace agent::app {

FileText read_whole_file(const std::filesystem::path& path) {
  FileText out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  std::array<char, 8192> buffer;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close below, which may change errno.
      out.error = errno;
      break;
    }
    if (n == 0) break;
    out.text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<FileHead> read_regular_file_head(const std::filesystem::path& path, std::uint64_t limit) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<FileHead> out;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    out.emplace();
    out->size = static_cast<std::uint64_t>(info.st_size);
    std::array<char, 65536> buffer;
    while (out->bytes.size() < limit) {
      // A limit of 100000 asks for 65536 bytes, then 34464. A limit of 0 skips the loop and still
      // reports the size.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - out->bytes.size()));
      const ssize_t n = ::read(fd, buffer.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.reset();
        break;
      }
      if (n == 0) break;
      out->bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace agent::app
