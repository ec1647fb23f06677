/*
 * Turns a project key and an entry id into paths below the data root and reads the facts and the
 * index found there. The key is checked in project_memory_dir and the id in memory_entry_path,
 * before either becomes a path component; scans, loads and the index text get their directory
 * through the first. A scan feeds the project summary, which feeds the listing of projects.
 * Nothing is cached, so each call sees the disk as it is; listings leave out what they cannot
 * read, while loading one entry reports an error.
 */
#include "agent/app/memory/memory_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "agent/core/event_time.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace memory_store_detail {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kDeviceNames = {"con", "prn", "aux", "nul"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares the whole key in lower case: "Com7" becomes "com7" and matches, while "com0", "com10"
// and "console" do not.
bool is_device_name(std::string_view key) {
  std::string lower;
  for (const char c : key) lower += ascii_lower(c);
  if (std::ranges::find(kDeviceNames, lower) != kDeviceNames.end()) return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }
AppError not_found(std::string text) { return AppError{AppErrorKind::NotFound, std::move(text)}; }

constexpr const char* kTooLargeText = "记忆内容超过 5 MiB 预览上限，无法展示";

// Nothing when the size cannot be had. The callers then go on to the read, which settles whether
// the file is missing.
std::optional<std::uintmax_t> file_size(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// A UTF-8 name of the directory member, or nothing.
std::optional<std::string> utf8_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace memory_store_detail

namespace msd = memory_store_detail;

std::filesystem::path memories_root(const std::filesystem::path& data_root) {
  return data_root / "data" / "memories";
}

bool is_valid_project_key(std::string_view key) {
  if (key.empty() || key == "." || key == "/") return false;
  // The length 3 is given because the set ends in a NUL character; without it the view would stop
  // before the NUL and keys containing one would pass.
  if (key.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Refuses two dots anywhere, so "a..b" is rejected as well as "..".
  if (key.find("..") != std::string_view::npos) return false;
  if (key.back() == ' ' || key.back() == '.') return false;
  return !msd::is_device_name(key);
}

AppResult<std::filesystem::path> project_memory_dir(const std::filesystem::path& data_root,
                                                    std::string_view key) {
  if (!is_valid_project_key(key))
    return std::unexpected(msd::bad_request("非法的工作区 id '" + std::string(key) + "'"));
  return memories_root(data_root) / "projects" / std::string(key) / "memory";
}

AppResult<std::filesystem::path> memory_entry_path(const std::filesystem::path& data_root,
                                                   std::string_view key, std::string_view id) {
  if (!is_valid_memory_entry_id(id))
    return std::unexpected(msd::bad_request("非法的记忆条目 id '" + std::string(id) + "'"));
  auto dir = project_memory_dir(data_root, key);
  if (!dir) return std::unexpected(dir.error());
  return *dir / (std::string(id) + ".md");
}

bool is_memory_entry_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error code overload answers false for a path that cannot be examined, so such a member is
  // passed over instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  if (path.extension() != ".md") return false;
  return is_valid_memory_entry_id(path.stem().string());
}

std::string memory_entry_timestamp(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  const auto sys = std::chrono::file_clock::to_sys(written);
  std::string text = format_event_time(std::chrono::time_point_cast<base::SystemTime::duration>(sys));
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::optional<std::string> read_memory_text_file(const std::filesystem::path& path) {
  // Read as the application reads its own files: a directory, a FIFO or a device in the place of
  // a file (a desktop entry of the system's folders, say) reads as nothing, never blocks or throws.
  auto text = base::read_stored_file(path);
  // A failed read, a read without a result and text that is not UTF-8 all end as nothing, so
  // callers cannot tell these cases apart.
  if (!text || !*text || !base::is_valid_utf8(**text)) return std::nullopt;
  return std::move(**text);
}

AppResult<std::vector<MemoryEntry>> scan_memory_entries(const std::filesystem::path& data_root,
                                                        std::string_view key) {
  auto dir = project_memory_dir(data_root, key);
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A directory that cannot be opened sets ec and the loop never starts. An error while advancing
  // ends the walk but keeps the files collected so far.
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_memory_entry_file(it->path())) files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting by path here gives the stable sort below a fixed order
  // for facts with equal times.
  std::ranges::sort(files);
  std::vector<MemoryEntry> entries;
  for (const auto& file : files) {
    const auto text = read_memory_text_file(file);
    if (!text) continue;
    auto entry = parse_memory_entry_file(*text);
    if (!entry) continue;
    // The id and the time come from the file, not from its text, and are set after parsing so that
    // they replace whatever the parser left there.
    entry->id = file.stem().string();
    entry->updated_at = memory_entry_timestamp(file);
    entries.push_back(std::move(*entry));
  }
  // Text order agrees with time order because the times share one offset and '+' sorts below '.'
  // and the digits: "05+00:00" comes before "05.500+00:00", which comes before "05.500250+00:00".
  // A "Z" ending would sort above the '.' and break this.
  std::ranges::stable_sort(entries, std::ranges::greater{}, &MemoryEntry::updated_at);
  return entries;
}

AppResult<MemoryEntry> load_memory_entry(const std::filesystem::path& data_root, std::string_view key,
                                         std::string_view id) {
  // The index id selects a fixed file name and skips the entry id check, but the key is still
  // checked. The index is not parsed as a fact: its whole text becomes the content.
  if (id == kMemoryIndexId) {
    auto dir = project_memory_dir(data_root, key);
    if (!dir) return std::unexpected(dir.error());
    const auto file = *dir / kMemoryIndexFile;
    // Checked before the read, so an oversized file is not loaded into memory. Exactly 5 MiB
    // (5242880 bytes) is still accepted.
    if (auto size = msd::file_size(file); size && *size > kMemoryPreviewLimit)
      return std::unexpected(msd::bad_request(msd::kTooLargeText));
    auto text = read_memory_text_file(file);
    if (!text) return std::unexpected(msd::not_found("记忆索引 MEMORY.md"));
    MemoryEntry entry;
    entry.id = std::string(kMemoryIndexId);
    entry.name = std::string(kMemoryIndexFile);
    entry.updated_at = memory_entry_timestamp(file);
    entry.content = std::move(*text);
    return entry;
  }
  auto file = memory_entry_path(data_root, key, id);
  if (!file) return std::unexpected(file.error());
  const std::string missing = "记忆条目 '" + std::string(id) + "'";
  std::error_code ec;
  // Links are followed, so a link whose target is gone counts as not found.
  const auto status = std::filesystem::status(*file, ec);
  if (ec || !std::filesystem::exists(status)) return std::unexpected(msd::not_found(missing));
  if (auto size = msd::file_size(*file); size && *size > kMemoryPreviewLimit)
    return std::unexpected(msd::bad_request(msd::kTooLargeText));
  auto text = read_memory_text_file(*file);
  if (!text) return std::unexpected(msd::not_found(missing));
  auto entry = parse_memory_entry_file(*text);
  // A file that reads but does not parse is an error here, whereas scan_memory_entries silently
  // leaves it out.
  if (!entry) return std::unexpected(msd::bad_request(missing + " 文件损坏"));
  entry->id = std::string(id);
  entry->updated_at = memory_entry_timestamp(*file);
  return std::move(*entry);
}

std::optional<MemoryProjectSummary> memory_project_summary(const std::filesystem::path& data_root,
                                                           std::string_view key) {
  auto entries = scan_memory_entries(data_root, key);
  // A project holding only MEMORY.md has no summary, since the index is not among the entries.
  if (!entries || entries->empty()) return std::nullopt;
  // Dereferenced without a check: the scan above has already accepted the same key.
  const auto dir = *project_memory_dir(data_root, key);
  MemoryProjectSummary summary{std::string(key), entries->front().updated_at, entries->size()};
  // The entries are sorted newest first, so an empty time at the front means that no fact has a
  // readable time.
  if (summary.updated_at.empty()) summary.updated_at = memory_entry_timestamp(dir);
  std::error_code ec;
  // Three facts and a MEMORY.md give a count of 4.
  if (std::filesystem::is_regular_file(dir / kMemoryIndexFile, ec)) ++summary.count;
  return summary;
}

std::vector<MemoryProjectSummary> list_memory_projects_on_disk(const std::filesystem::path& data_root) {
  std::vector<std::string> keys;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(memories_root(data_root) / "projects", ec), end;
       !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which the loop condition tests: one member whose type cannot be read is
    // skipped without ending the walk.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    auto name = msd::utf8_name(it->path());
    if (name && is_valid_project_key(*name)) keys.push_back(std::move(*name));
  }
  std::ranges::sort(keys);
  std::vector<MemoryProjectSummary> out;
  for (const auto& key : keys) {
    if (auto summary = memory_project_summary(data_root, key)) out.push_back(std::move(*summary));
  }
  return out;
}

// Walks both paths together. With root "/d/mem", "/d/mem/p/x.md" gives "p/x.md", while
// "/d/memories/x.md" gives nothing, although it would pass a plain text prefix test. The root
// itself gives an empty path, which is still a value, so callers must test the optional and not
// the path.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

std::string read_memory_index_text(const std::filesystem::path& data_root, std::string_view key) {
  // A rejected key and an unreadable file both become empty text, so this never reports an error.
  auto dir = project_memory_dir(data_root, key);
  if (!dir) return {};
  return read_memory_text_file(*dir / kMemoryIndexFile).value_or(std::string{});
}

}  // namespace agent::app
