// Reading an expert, team or plug-in package from disk, as a zip file or as an unpacked folder,
// into the texts it carries and the names of its other files. Reading writes nothing. A package is
// refused as a whole at its first bad entry: a path that could leave its install directory, a text
// file that is not UTF-8, an encrypted entry, or more than the package bounds (10,000 entries,
// 256 MiB of text in all, counted on the bytes actually read or inflated). A zip is refused before
// anything is inflated when its text entries declare more than that in all, and no entry is
// inflated past the size it declares.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/market/package_files.hpp"

namespace agent::app {

struct PackageContents {
  // Relative path ('/'-separated) → UTF-8 text, ordered byte-wise; a path met twice keeps the
  // content read last.
  std::map<std::string, std::string> texts;
  // The other files' relative paths, in the order they were met; their contents are not read.
  std::vector<std::string> others;
};

inline constexpr std::size_t kPackageMaxEntries = 10'000;
inline constexpr std::uint64_t kPackageMaxTextBytes = 256ull * 1024 * 1024;

// The lower-case extensions whose files are read as text.
inline constexpr std::array<std::string_view, 44> text_file_extensions = {
    "md",  "markdown", "txt", "json", "yaml",       "yml", "toml",      "csv",         "js",
    "mjs", "cjs",      "ts",  "jsx",  "tsx",        "py",  "pyw",       "sh",          "bash",
    "ps1", "bat",      "cmd", "html", "htm",        "css", "scss",      "xml",         "svg",
    "sql", "rs",       "go",  "java", "c",          "h",   "cpp",       "hpp",         "rb",
    "php", "ini",      "cfg", "conf", "properties", "env", "gitignore", "editorconfig"};

// The text after the last '.' of the path's last component, lower-cased; empty when the component
// has no '.', when its only '.' is its first character (".env") and for "..".
std::string package_file_extension(std::string_view path);
bool is_package_text_path(std::string_view path);

// The walk of a zip file in central-directory order: folders, "__MACOSX/…" and "….DS_Store" are
// skipped; names are normalised ('\' → '/', leading "./" and trailing '/' removed). Every failure is
// the user's message ("插件包打开失败：…", "zip 包已加密，暂不支持加密插件包", "插件包超出大小上限：…", …).
std::expected<PackageContents, std::string> read_package_zip(const std::filesystem::path& zip);

// The walk of a folder at any depth without following links: only regular files count, and a file
// with a path segment "node_modules", "target" or ".git" is skipped.
std::expected<PackageContents, std::string> read_package_dir(const std::filesystem::path& root);

// Opens the package at `path` for either reader: a folder is walked as a folder, any other path
// must end in ".zip" (any case); an empty package is refused. The messages name the kind
// ("专家包…" or "插件包…").
std::expected<PackageContents, std::string> read_package(const std::filesystem::path& path, PackageKind kind);

}  // namespace agent::app
