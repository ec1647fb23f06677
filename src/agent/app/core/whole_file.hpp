// Reading a whole regular file in one go, keeping the system's reason when it cannot be read; and
// reading the head of one; neither ever waits on a FIFO or a device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace agent::app {

struct FileText {
  std::string text;
  int error = 0;  // errno of a failed open or read (ENOENT for a missing file)
};

// The most read_whole_file reads (more fails with EFBIG).
inline constexpr std::uint64_t kWholeFileLimit = std::uint64_t{64} << 20;

// A regular file whole (links followed), opened without blocking: anything else fails with EINVAL.
FileText read_whole_file(const std::filesystem::path& path);

struct FileHead {
  std::string bytes;       // at most the limit asked for
  std::uint64_t size = 0;  // the file's size as its metadata gives it
};

// The first `limit` bytes of the file and its size. Links are followed unless `follow_links` is
// off (a link then fails with ELOOP); the file is opened without blocking and must be a regular
// file on the open handle, so a FIFO, socket or device named like a file fails at once (EINVAL).
// The failure is the errno of the open or read.
std::expected<FileHead, int> read_regular_file_head(const std::filesystem::path& path, std::uint64_t limit,
                                                    bool follow_links = true);

}  // namespace agent::app
