// Reading members of ZIP packages (Word, presentation, OFD and spreadsheet files) under a size
// limit that stops hostile archives: a member may neither declare nor expand beyond 64 MiB.
// Every failure is a complete Chinese text for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace agent::office {

// Both the size a member declares and the bytes it may expand to.
inline constexpr std::uint64_t kZipMemberLimit = 67'108'864;

// One open archive. The file is opened without blocking (a FIFO or device cannot hang the
// reader) and read through the central directory.
class ZipPackage {
 public:
  // "打开失败: …" when the file cannot be opened, "非法 zip: …" when it is no readable archive.
  static base::Result<ZipPackage> open(const std::filesystem::path& path);
  // The same, the failure holding only the system's or the archive reader's reason: kind Io when
  // the file cannot be opened, Parse when its central directory cannot be read.
  static base::Result<ZipPackage> open_bare(const std::filesystem::path& path);

  ZipPackage(ZipPackage&&) noexcept;
  ZipPackage& operator=(ZipPackage&&) noexcept;
  ~ZipPackage();

  // Member names in central-directory order, leaving out entries that cannot be opened.
  std::vector<std::string> member_names() const;
  // The number of entries of the central directory, folders and unreadable entries included.
  std::uint64_t entry_count() const;
  // The entry at `index` opened for reading and closed again: its name, or why it cannot be read
  // (kind Io; kind InvalidInput with the archive reader's text when it is encrypted).
  base::Result<std::string> open_entry(std::uint64_t index) const;
  // The entry's name as the central directory holds it, without opening the entry.
  std::optional<std::string> entry_name(std::uint64_t index) const;
  // The uncompressed size the central directory declares for the entry.
  std::optional<std::uint64_t> declared_size(std::uint64_t index) const;
  // Index of the first member whose name equals `name` byte for byte.
  std::optional<std::uint64_t> find(std::string_view name) const;
  // The member's decompressed bytes, refused when it declares more than the limit (nothing is
  // decompressed then) or holds more (at most limit + 1 bytes are read). `name` is for messages.
  // With a `budget` below the limit at most budget + 1 bytes are decompressed, so a caller that
  // bounds a whole package sees its bound passed without inflating the rest.
  base::Result<std::string> read(std::uint64_t index, std::string_view name,
                                 std::uint64_t budget = kZipMemberLimit) const;
  // find + read; a missing member or one that cannot be opened gives "缺少 {name}".
  base::Result<std::string> read(std::string_view name) const;
  // read(name), and the bytes must be well-formed UTF-8 ("读取 {name} 失败: …" otherwise).
  base::Result<std::string> read_text(std::string_view name) const;

 private:
  struct Handle;
  explicit ZipPackage(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The member names of the archive at `path`, in central-directory order.
base::Result<std::vector<std::string>> zip_member_names(const std::filesystem::path& path);

// One member of the archive at `path` as UTF-8 text under the 64 MiB limit.
base::Result<std::string> zip_member_text(const std::filesystem::path& path, std::string_view name);

}  // namespace agent::office
