#include "agent/app/core/whole_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/stored_file.hpp"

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
  auto file = base::open_regular_file(path, follow_links ? base::FollowLinks::Yes : base::FollowLinks::No);
  if (!file) return std::unexpected(file.error());
  auto bytes = base::read_file_range(file->fd.get(), 0,
                                     static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
  if (!bytes) return std::unexpected(bytes.error());
  return FileHead{std::move(*bytes), file->size};
}

}  // namespace agent::app
