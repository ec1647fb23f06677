// Replacing a file so that readers see either the old or the whole new content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace base {

// The mode of a file that holds keys, tokens or conversations: the user may read and write it,
// nobody else anything.
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Writes `bytes` to a fresh temporary file in the target's directory, flushes it to
// stable storage and renames it onto `path`. The temporary file is named
// ".<name>.<pid>.<ticket>.tmp" (name "data" when the path has no final file name;
// ticket from one process-wide counter), so concurrent writers never share one.
// Creates no directories. On failure the error is ErrorKind::Io carrying the
// system's error text alone, the target keeps its old content and the temporary
// file is removed. `mode` applies (less the umask) to the new file.
Status write_atomic(const std::filesystem::path& path, ByteView bytes,
                    std::filesystem::perms mode = std::filesystem::perms(0666));

// A file written piece by piece and then put in place whole, as write_atomic puts its bytes: the
// pieces go to a temporary file of the settings naming in `dir`, named after `name`; commit()
// flushes it to stable storage and renames it onto a file of `dir` whose name may be known only
// then (one taken from the content). A writer given up before its commit removes its temporary
// file. Failures are ErrorKind::Io with the system's text alone.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> create(const std::filesystem::path& dir, std::string_view name,
                                         std::filesystem::perms mode = std::filesystem::perms(0666));
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  Status write(ByteView bytes);
  // Puts the file in place at `dir` / `name`; the writer is spent either way.
  Status commit(std::string_view name);

 private:
  AtomicFileWriter(std::filesystem::path dir, std::filesystem::path temp, UniqueFd fd);
  void discard();

  std::filesystem::path dir_;
  std::filesystem::path temp_;
  UniqueFd fd_;
};

// How the temporary file is named.
enum class TempNaming {
  Settings,  // ".<name>.<pid>.<ticket>.tmp", name "data" when the path has none
  Tool,      // ".zel-tmp-<pid>-<ticket>-<name>", name "file" when the path has none (the agent tools')
};

struct AtomicWriteOptions {
  std::filesystem::perms mode = std::filesystem::perms(0666);
  TempNaming naming = TempNaming::Settings;
  // Create the temporary file only where no file or link of its name exists (see TempFileNaming):
  // for directories that others can write into, where a planted link must not be followed.
  bool exclusive = false;
};

// write_atomic with the naming of the temporary file chosen.
Status write_atomic(const std::filesystem::path& path, ByteView bytes, const AtomicWriteOptions& options);

// Removes the temporary files that write_atomic (settings naming) left behind in `root` and in
// the folders below it, down to `depth` levels: files named exactly ".<name>.<pid>.<ticket>.tmp"
// whose pid is not this process and names no live process. Links are removed, never followed;
// nothing else is touched. The folders of `keep_out` (the user's own, such as workspaces, found
// however their paths are spelt) are never entered. Answers how many were removed. For a start,
// after a crash.
std::size_t remove_stale_temporaries(const std::filesystem::path& root, int depth,
                                     std::span<const std::filesystem::path> keep_out = {});

namespace atomic_file_detail {

// Takes the next ticket of the process-wide counter (starts at 0).
std::uint64_t take_ticket();

// The pid of a temporary file name of the settings naming; nothing for any other name.
std::optional<std::uint64_t> settings_temp_pid(std::string_view file_name);

// The temporary file used for `target` by process `pid` with `ticket`.
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t pid,
                                    std::uint64_t ticket, TempNaming naming = TempNaming::Settings);

}  // namespace atomic_file_detail

// The step at which a replace failed, with the system's error code.
enum class ReplaceStep : std::uint8_t { Create, Write, Rename };
struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::Create;
  int code = 0;
};

// How a replace names its temporary file: `next_name` gives the name for each attempt. With
// `exclusive` the file is created only where no file or link of that name exists (such a name
// is passed over for the next one, never opened or followed); without it the name is opened as
// it stands, created or truncated.
struct TempFileNaming {
  std::function<std::filesystem::path()> next_name;
  bool exclusive = false;
};

// The steps of write_atomic under the caller's naming: create the temporary file, write the
// bytes, flush them to stable storage, close, rename onto `path`. Creates no directories. After
// a failure the temporary file is gone and the target keeps its old content.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path, ByteView bytes,
                                                 std::filesystem::perms mode, const TempFileNaming& naming);

}  // namespace base
