// Replacing a file so that readers see either the old or the whole new content.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base {

// Writes `bytes` to a fresh temporary file in the target's directory, flushes it to
// stable storage and renames it onto `path`. The temporary file is named
// ".<name>.<pid>.<ticket>.tmp" (name "data" when the path has no final file name;
// ticket from one process-wide counter), so concurrent writers never share one.
// Creates no directories. On failure the error is ErrorKind::Io carrying the
// system's error text alone, the target keeps its old content and the temporary
// file is removed. `mode` applies (less the umask) to the new file.
Status write_atomic(const std::filesystem::path& path, ByteView bytes,
                    std::filesystem::perms mode = std::filesystem::perms(0666));

// How the temporary file is named.
enum class TempNaming {
  Settings,  // ".<name>.<pid>.<ticket>.tmp", name "data" when the path has none
  Tool,      // ".zel-tmp-<pid>-<ticket>-<name>", name "file" when the path has none (the agent tools')
};

struct AtomicWriteOptions {
  std::filesystem::perms mode = std::filesystem::perms(0666);
  TempNaming naming = TempNaming::Settings;
};

// write_atomic with the naming of the temporary file chosen.
Status write_atomic(const std::filesystem::path& path, ByteView bytes, const AtomicWriteOptions& options);

namespace atomic_file_detail {

// Takes the next ticket of the process-wide counter (starts at 0).
std::uint64_t take_ticket();

// The temporary file used for `target` by process `pid` with `ticket`.
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t pid,
                                    std::uint64_t ticket, TempNaming naming = TempNaming::Settings);

}  // namespace atomic_file_detail

}  // namespace base
