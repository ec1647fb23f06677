// Reading a file the application keeps (settings, state, window geometry, logs, staged uploads), as
// it reads them at start: opened without blocking and read only when it is a regular file, so that
// a FIFO, a device or a socket put in its place can neither hang the reader nor feed it without end.
// Every reader of such files goes through these: `open_regular_file` is the one way to open one,
// the others read through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace base {

// The most a stored file is read to unless the caller says otherwise.
inline constexpr std::size_t kStoredFileLimit = std::size_t{64} << 20;

enum class FollowLinks : bool { No, Yes };

// A regular file opened for reading, with its size when it was opened.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `path` for reading without blocking (O_NONBLOCK, O_NOCTTY, O_CLOEXEC). Fails with the
// errno: ENOENT when nothing is there, ELOOP for a link when links are not followed, EINVAL when
// what is there is not a regular file (judged by its kind, also when it cannot be opened, as a
// socket), else what open or fstat said.
std::expected<RegularFile, int> open_regular_file(const std::filesystem::path& path,
                                                  FollowLinks follow = FollowLinks::Yes);
// The same for `name` within the folder open as `dir_fd` (AT_FDCWD for the current one), as a walk
// through a folder's handle reads its entries.
std::expected<RegularFile, int> open_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                     FollowLinks follow = FollowLinks::Yes);

// What a reader that was refused with EINVAL by open_regular_file would have met on reading
// `path`: EISDIR for a folder (links followed), EINVAL for anything else. For readers whose texts
// name a folder as the system does.
int not_regular_cause(const std::filesystem::path& path);

// The whole regular file at `path`, however long, for readers of the user's own files; on failure
// the cause as the user reads it: "不是普通文件" for a FIFO, device or socket, else the system's
// text (a folder's as a read of it says, not_regular_cause).
std::expected<std::string, std::string> read_regular_file_text(const std::filesystem::path& path);

// Up to `limit` bytes of `fd` from `offset` on (fewer at the end of the file); the errno on failure.
std::expected<std::string, int> read_file_range(int fd, std::uint64_t offset, std::size_t limit);

// The whole file; nothing when it does not exist. Anything but a regular file (after following
// links) fails as ErrorKind::InvalidInput, a file longer than `limit` bytes as ErrorKind::Parse,
// other failures as ErrorKind::Io with the system's text (os_error_text).
Result<std::optional<std::string>> read_stored_file(const std::filesystem::path& path,
                                                    std::size_t limit = kStoredFileLimit);

// The first `limit` bytes of a stored file (all of it when it is shorter) and the file's size, so
// a caller can tell that there was more; nothing when it does not exist. Failures as
// read_stored_file's, without the Parse one.
struct StoredHead {
  std::string bytes;
  std::uint64_t size = 0;
};
Result<std::optional<StoredHead>> read_stored_file_head(const std::filesystem::path& path, std::size_t limit);

}  // namespace base
