#include "agent/app/core/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace agent::app {

FileText read_whole_file(const std::filesystem::path& path) {
  // As the head is read: a FIFO or a device named like the file neither hangs the reader nor
  // feeds it without end.
  FileText out;
  auto head = read_regular_file_head(path, kWholeFileLimit + 1);
  if (!head) {
    out.error = head.error();
  } else if (head->bytes.size() > kWholeFileLimit) {
    out.error = EFBIG;
  } else {
    out.text = std::move(head->bytes);
  }
  return out;
}

std::expected<FileHead, int> read_regular_file_head(const std::filesystem::path& path, std::uint64_t limit,
                                                    bool follow_links) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  FileHead out;
  out.size = static_cast<std::uint64_t>(info.st_size);
  out.bytes.reserve(static_cast<std::size_t>(std::min(out.size, limit)));
  std::array<char, 65536> buffer;
  while (out.bytes.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - out.bytes.size()));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace agent::app
