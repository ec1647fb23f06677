// Reading a file the application keeps (settings, state, window geometry), as it reads them at
// start: opened without blocking and read only when it is a regular file, so that a FIFO, a device
// or a socket put in its place can neither hang the reader nor feed it without end.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace base {

// The most a stored file is read to unless the caller says otherwise.
inline constexpr std::size_t kStoredFileLimit = std::size_t{64} << 20;

// The whole file; nothing when it does not exist. Anything but a regular file (after following
// links) fails as ErrorKind::InvalidInput, a file longer than `limit` bytes as ErrorKind::Parse,
// other failures as ErrorKind::Io with the system's text (os_error_text).
Result<std::optional<std::string>> read_stored_file(const std::filesystem::path& path,
                                                    std::size_t limit = kStoredFileLimit);

}  // namespace base
