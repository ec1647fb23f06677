// Where received media land and how saved files are named: the media cache directory, the
// user's downloads directory, file-name cleaning, free names, and the inside-a-directory check.
//
// Blocking file-system calls: run on the blocking workers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace app::local_store {

inline constexpr const char* kMediaCacheDir = "media-cache";
inline constexpr const char* kDefaultFileName = "文件";
inline constexpr std::size_t kMaxFileNameChars = 120;
// The longest name a Linux file system holds is 255 bytes; a taken name grows by " 999" or ".new".
inline constexpr std::size_t kMaxFileNameBytes = 255 - 4;
inline constexpr int kMaxFileNameNumber = 999;

// <data dir>/media-cache, created when missing.
base::Result<std::filesystem::path> media_cache_dir(const std::filesystem::path& data_dir);

// $HOME/Downloads when it is a directory, else the system's temporary directory.
std::filesystem::path downloads_dir();

// A proposed file name made safe to use: read as UTF-8 (a byte that is none becomes U+FFFD), the
// characters that reorder the text or show nothing go (base::drop_unseen_chars), at most four
// combining marks in a row stay (base::keep_few_marks), "/", ":", "\", control characters and line
// separators become "_", surrounding white space and leading dots go, at most 120 characters and
// kMaxFileNameBytes bytes (whole characters); "文件" when nothing is left.
std::string sanitize_file_name(std::string_view name);

// dir/name when nothing is there, else the first free "stem N.ext" (N from 2 to 999), else
// dir/"name.new".
std::filesystem::path unique_file_path(const std::filesystem::path& dir, std::string_view name);

// True when `path` resolves (links followed) to `dir` or to something inside it.
bool path_is_within(const std::filesystem::path& dir, const std::filesystem::path& path);

}  // namespace app::local_store
