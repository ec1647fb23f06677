// The one rule for a relative path carried inside a package or market entry (a key of a "files"
// map): before it is joined onto an install directory it must stay inside that directory and be a
// name that every desktop system can create. Both "/" and "\" separate segments.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace agent::app {

// True when `name` is one of the device names CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9,
// compared with ASCII letters folded to upper case.
bool is_device_name(std::string_view name);

// The device-name test applied to the part of `name` before its first "." (the whole name when it
// has none); an empty part is never reserved.
bool windows_reserved_name(std::string_view name);

// Success, or the refusal naming the path as received (and the offending segment):
// "空路径", "「p」是绝对路径", "「p」含盘符/UNC 前缀", "「p」含非法路径段（.. / 根等）",
// "「p」段「s」含冒号（盘符/ADS）", "「p」段「s」是 Windows 保留名", "「p」含空字符" (the NUL shown). A path
// is absolute when it starts with a separator or with a drive letter and colon followed by a separator; a
// drive letter and colon without a separator is refused as a prefix. Empty segments and "." segments after
// the first are dropped; each remaining segment passes all of its tests before the next is examined.
std::expected<void, std::string> check_relative_entry_path(std::string_view path);

// A key of an entry's "files" map, which is written under its install directory and later
// compared, as written, with the files found there: check_relative_entry_path, and besides no
// empty or "." segment (which the file system folds away, so the file would be taken for a stale
// one), refused as "「p」含非法路径段（.. / 根等）".
std::expected<void, std::string> check_entry_file_key(std::string_view path);

// All the keys of one entry's "files" map: each by check_entry_file_key, and none the folder of
// another (with "\" read as "/": "a" beside "a/b.md"), which could be written only in part;
// refused as "「p」既是文件又是「q」所在的目录".
std::expected<void, std::string> check_entry_file_keys(const std::vector<std::string>& keys);

}  // namespace agent::app
