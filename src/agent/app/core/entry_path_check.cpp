/*
 * Decides on the text alone, without touching the file system, whether a path may be joined onto
 * an install directory. check_relative_entry_path tests the path as a whole and then segment by
 * segment; check_entry_file_key runs it first and adds a stricter pass over the raw pieces;
 * check_entry_file_keys does that for each key before comparing the keys with one another. The
 * first refusal is handed straight back, so a later pass can rely on what the earlier ones
 * settled.
 */
#include "agent/app/core/entry_path_check.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "base/bytes.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text_filters.hpp"

namespace agent::app::entry_path_check_detail {

constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string quoted(std::string_view path) { return "「" + std::string(path) + "」"; }

std::string segment_message(std::string_view path, std::string_view segment, std::string_view what) {
  return quoted(path) + "段「" + base::lossy_utf8(base::as_bytes(segment)) + "」" + std::string(what);
}

}  // namespace agent::app::entry_path_check_detail

namespace agent::app {

bool is_device_name(std::string_view name) {
  using namespace entry_path_check_detail;
  return std::ranges::any_of(kDeviceNames, [name](std::string_view device) {
    // Only `name` is folded, which works because the table is in upper case: "com1" matches COM1,
    // while "COM10" differs in length and matches nothing.
    return device.size() == name.size() &&
           std::ranges::equal(name, device, [](char a, char b) { return ascii_upper(a) == b; });
  });
}

bool windows_reserved_name(std::string_view name) {
  // Without a dot, find gives npos and substr keeps the whole name. "nul.tar.gz" is cut to "nul"
  // and is reserved; ".con" leaves an empty stem and is not.
  const std::string_view stem = name.substr(0, name.find('.'));
  return !stem.empty() && is_device_name(stem);
}

std::expected<void, std::string> check_relative_entry_path(std::string_view path) {
  using namespace entry_path_check_detail;
  if (path.empty()) return std::unexpected(std::string("空路径"));
  // The file system cuts a name at its NUL: the file written would be another than the one named.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(entry_path_check_detail::quoted(base::show_unseen_chars(path)) + "含空字符");
  if (is_separator(path[0])) return std::unexpected(quoted(path) + "是绝对路径");
  // Tested before the split, or the colon test on segments would answer with its own message.
  // "C:/x" is absolute, while "C:x" and a bare "C:" are refused as a prefix.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    if (path.size() > 2 && is_separator(path[2])) return std::unexpected(quoted(path) + "是绝对路径");
    return std::unexpected(quoted(path) + "含盘符/UNC 前缀");
  }

  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view segment = path.substr(start, end - start);
    // A "." is kept only while nothing is stored yet, so "./a" still reaches the refusal below,
    // while "a/./b" becomes a and b.
    if (!segment.empty() && (segment != "." || segments.empty())) segments.push_back(segment);
    start = end + 1;
  }

  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    // A ".." is refused wherever it stands, even in "a/../b", which would end up inside the
    // directory.
    if (segment == ".." || (i == 0 && segment == "."))
      return std::unexpected(quoted(path) + "含非法路径段（.. / 根等）");
    if (segment.find(':') != std::string_view::npos)
      return std::unexpected(segment_message(path, segment, "含冒号（盘符/ADS）"));
    if (windows_reserved_name(segment))
      return std::unexpected(segment_message(path, segment, "是 Windows 保留名"));
  }
  return {};
}

std::expected<void, std::string> check_entry_file_key(std::string_view path) {
  using namespace entry_path_check_detail;
  if (auto checked = check_relative_entry_path(path); !checked) return checked;
  std::size_t start = 0;
  // The bound includes path.size() so that a trailing separator yields one last empty piece: "a/"
  // gives "a" and "", and is refused.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view segment = path.substr(start, end - start);
    // No test for ".." is needed, since the call above has already refused it.
    if (segment.empty() || segment == ".") return std::unexpected(quoted(path) + "含非法路径段（.. / 根等）");
    start = end + 1;
  }
  return {};
}

std::expected<void, std::string> check_entry_file_keys(const std::vector<std::string>& keys) {
  using namespace entry_path_check_detail;
  // The transparent comparison lets the search below use a string_view of each prefix. All keys
  // are stored before any is compared, so "a/b.md" listed ahead of "a" is caught too.
  std::set<std::string, std::less<>> files;
  for (const std::string& key : keys) {
    if (auto checked = check_entry_file_key(key); !checked) return checked;
    std::string slashed = key;
    std::ranges::replace(slashed, '\\', '/');
    files.insert(std::move(slashed));
  }
  for (const std::string& key : keys) {
    std::string slashed = key;
    std::ranges::replace(slashed, '\\', '/');
    // Looks up each proper prefix: for "a/b/c.md" these are "a" and "a/b". The full key is not
    // looked up, so a key does not clash with itself.
    for (std::size_t slash = slashed.find('/'); slash != std::string::npos;
         slash = slashed.find('/', slash + 1))
      if (const auto folder = files.find(std::string_view(slashed).substr(0, slash)); folder != files.end())
        return std::unexpected(entry_path_check_detail::quoted(*folder) + "既是文件又是" +
                               entry_path_check_detail::quoted(key) + "所在的目录");
  }
  return {};
}

}  // namespace agent::app
