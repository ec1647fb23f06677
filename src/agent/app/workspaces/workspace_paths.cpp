/*
 * Turns a path text from a request into a canonical path inside a workspace, and lists one
 * workspace directory. Control runs from the textual rules to the join with the root, then to
 * canonicalisation and the containment test. The textual rules refuse bad spellings before the
 * disk is touched, while the containment test catches links that lead outside. The comparisons
 * work on component lists, so doubled or trailing separators make no difference. Nothing here
 * keeps state between calls; the workspace root is looked up in the registry for each listing.
 */
#include "agent/app/workspaces/workspace_paths.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "agent/app/core/service_orders.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "base/bytes.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/unicode_case.hpp"
#include "base/utf8.hpp"

namespace agent::app {
namespace workspace_paths_detail {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// Tests the part before the first dot, so "nul.tar.gz" gives "NUL" and is reserved, while
// "console" is not. A name that starts with a dot has an empty stem and passes.
bool is_reserved_segment(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  if (stem.empty()) return false;
  for (char& c : stem) {
    // Folds ASCII letters only, which is enough because the table holds plain upper-case names.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(kReservedNames.begin(), kReservedNames.end(), stem) != kReservedNames.end();
}

// The components that count when comparing: no empty ones and no ".".
std::vector<fs::path> significant_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    // Iterating "a/b/" yields a last empty component; dropping it makes the path equal to "a/b". A
    // ".." is kept as an ordinary component.
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

// The pieces are views into `text` and must not outlive it. Empty pieces are kept so that the
// validator can refuse them: "a//b" gives "a", "", "b".
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that the last segment is emitted too; an empty text therefore
  // gives one empty segment.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace workspace_paths_detail

namespace wpd = workspace_paths_detail;
namespace fs = std::filesystem;

AppError workspace_not_found(std::string_view id) {
  return AppError{AppErrorKind::NotFound, "workspace '" + std::string(id) + "'"};
}

AppResult<void> validate_workspace_relative_path(std::string_view text) {
  // The colon test looks at the second character alone, so "C:\x" and "C:x" are both refused as
  // drive paths.
  if ((!text.empty() && (text[0] == '\\' || text[0] == '/')) || (text.size() > 1 && text[1] == ':')) {
    return std::unexpected(wpd::bad_request("路径必须相对工作空间根"));
  }
  for (std::string_view segment : wpd::split_segments(text)) {
    // A trailing separator counts as well: "docs/" splits into "docs" and "" and is refused.
    if (segment.empty()) return std::unexpected(wpd::bad_request("路径含空目录段"));
    // Whole segments are compared, so names such as "..a" or "a..b" stay allowed.
    if (segment == "." || segment == "..")
      return std::unexpected(wpd::bad_request("路径不允许 . 或 .. 分量"));
    if (wpd::is_reserved_segment(segment)) {
      return std::unexpected(wpd::bad_request("路径段 '" + std::string(segment) + "' 为 Windows 保留设备名"));
    }
  }
  return {};
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  return wpd::significant_components(a) == wpd::significant_components(b);
}

// Compares spelling without asking the file system. With ".." or links in either path the answer
// says nothing about the real location, so a containment check has to pass canonical paths.
bool path_within(const fs::path& path, const fs::path& root) {
  const auto inner = wpd::significant_components(path);
  const auto outer = wpd::significant_components(root);
  // The size test must come first: std::equal reads as many components from `inner` as `outer`
  // has.
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

AppResult<ContainedPath> workspace_path_contained(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(wpd::bad_request("工作空间目录不存在或无法访问"));
  // fs::canonical needs an existing path, so a target that is yet to be created cannot be checked
  // this way.
  fs::path canonical_target = fs::canonical(target, ec);
  if (ec) return std::unexpected(AppError{AppErrorKind::NotFound, "路径不存在"});
  // Both sides are canonical by now, so a link inside the workspace is judged by where it leads.
  if (!path_within(canonical_target, canonical_root))
    return std::unexpected(wpd::bad_request("路径越出工作空间"));
  return ContainedPath{std::move(canonical_target), std::move(canonical_root)};
}

AppResult<ContainedPath> resolve_workspace_target(const fs::path& root,
                                                  std::optional<std::string_view> relative) {
  fs::path target = root;
  // An absent and a blank path both become an empty view and end at the root itself.
  const std::string_view trimmed = relative ? base::trim_unicode_space(*relative) : std::string_view{};
  if (!trimmed.empty()) {
    if (auto valid = validate_workspace_relative_path(trimmed); !valid) return std::unexpected(valid.error());
    // Both separators split: the segments are joined as this system spells paths.
    for (std::string_view segment : wpd::split_segments(trimmed)) target /= fs::path(std::string(segment));
  }
  return workspace_path_contained(root, target);
}

std::string display_path(const fs::path& path) { return base::lossy_utf8(base::as_bytes(path.native())); }

// Gives an empty string, not nullopt, when both paths have the same components. For "/w/a/b" below
// "/w" the first two components ("/" and "w") are skipped and the result is "a/b".
std::optional<std::string> relative_slash_path(const fs::path& path, const fs::path& root) {
  if (!path_within(path, root)) return std::nullopt;
  const auto inner = wpd::significant_components(path);
  const auto outer = wpd::significant_components(root);
  std::string out;
  for (std::size_t i = outer.size(); i < inner.size(); ++i) {
    if (!out.empty()) out += '/';
    out += display_path(inner[i]);
  }
  return out;
}

AppResult<std::vector<WorkspaceDirEntry>> list_workspace_dir(const WorkspaceRegistry& registry,
                                                             std::string_view id,
                                                             std::optional<std::string_view> relative) {
  auto root = registry.workspace_root_of(id);
  if (!root) return std::unexpected(workspace_not_found(id));
  auto resolved = resolve_workspace_target(*root, relative);
  if (!resolved) return std::unexpected(resolved.error());
  std::error_code ec;
  // The error code is not looked at: a failing query returns false and gets the same answer as a
  // plain file.
  if (!fs::is_directory(resolved->target, ec)) return std::unexpected(wpd::bad_request("路径不是目录"));

  std::vector<WorkspaceDirEntry> entries;
  fs::directory_iterator it(resolved->target, ec);
  if (ec) return std::unexpected(AppError{AppErrorKind::Io, base::os_error_text(ec.value())});
  // A failing increment turns the iterator into the end iterator, so the loop stops and `ec` has
  // to be examined after it; otherwise a partial listing would pass as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // The status of the entry itself, without following a link: a link to a directory is listed as
    // "file" with `is_symlink` set.
    const fs::file_status own = entry.symlink_status(ec);
    if (ec) return std::unexpected(AppError{AppErrorKind::Io, base::os_error_text(ec.value())});
    WorkspaceDirEntry row;
    row.name = display_path(entry.path().filename());
    // The base is the canonical root, the same form the entry paths are built from, so the result
    // can be joined to the workspace root again.
    row.path = relative_slash_path(entry.path(), resolved->root).value_or(row.name);
    row.is_symlink = fs::is_symlink(own);
    row.type = fs::is_directory(own) ? "dir" : "file";
    entries.push_back(std::move(row));
  }
  if (ec) return std::unexpected(AppError{AppErrorKind::Io, base::os_error_text(ec.value())});
  // Directory iteration has no defined order; entries with equal sort keys stay in the order they
  // were read.
  std::stable_sort(entries.begin(), entries.end(), sort_key_less_b);
  return entries;
}

}  // namespace agent::app
