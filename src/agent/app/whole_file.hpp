// Reading a whole file in one go, keeping the system's reason when it cannot be read; and reading
// the head of a regular file without ever waiting on a FIFO or a device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace agent::app {

struct FileText {
  std::string text;
  int error = 0;  // errno of a failed open or read (ENOENT for a missing file)
};

FileText read_whole_file(const std::filesystem::path& path);

struct FileHead {
  std::string bytes;       // at most the limit asked for
  std::uint64_t size = 0;  // the file's size as its metadata gives it
};

// The first `limit` bytes of the file and its size. Links are followed; the file is opened without
// blocking and must be a regular file on the open handle, so a FIFO, socket or device named like a
// file gives nothing at once. Nothing also when it cannot be opened or read.
std::optional<FileHead> read_regular_file_head(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace agent::app
