// Paths inside a workspace: the rules for the relative paths that requests name, the check that a
// resolved path lies inside its workspace (on canonical paths, so a link leading out is refused),
// the display text of a path, and the listing of one workspace directory.
//
// All of it blocks on the file system and runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/core/workspace_listing.hpp"

namespace agent::app {

class WorkspaceRegistry;

// NotFound "workspace '<id>'".
AppError workspace_not_found(std::string_view id);

// BadRequest for a path that is rooted or names a drive, has an empty segment, a "." or ".."
// segment, or a reserved device name as a segment ("\" and "/" both separate). The caller trims the
// text and calls this only when something is left.
AppResult<void> validate_workspace_relative_path(std::string_view text);

// Whether two paths have the same components ("a//b/" and "a/b" do; "." components are dropped).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` is `root` or lies below it, component by component ("/w/ab" is not below "/w/a").
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

struct ContainedPath {
  std::filesystem::path target;  // canonical
  std::filesystem::path root;    // canonical
};

// Canonicalises both (links resolved): BadRequest "工作空间目录不存在或无法访问" for the root,
// NotFound "路径不存在" for the target, BadRequest "路径越出工作空间" when the target is not the
// root or below it.
AppResult<ContainedPath> workspace_path_contained(const std::filesystem::path& root,
                                                  const std::filesystem::path& target);

// The root joined with the trimmed relative path (checked by the rules above; the root itself when
// absent or blank), then contained.
AppResult<ContainedPath> resolve_workspace_target(const std::filesystem::path& root,
                                                  std::optional<std::string_view> relative);

// The text a path is shown with: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The path of `path` below `root` with "/" separators; nothing when it does not lie below it.
std::optional<std::string> relative_slash_path(const std::filesystem::path& path,
                                               const std::filesystem::path& root);

// The entries of one workspace directory: directories (not links) first, then the rest, each group
// by lower-cased name. BadRequest "路径不是目录" for a file; Io when the directory cannot be read.
AppResult<std::vector<WorkspaceDirEntry>> list_workspace_dir(const WorkspaceRegistry& registry,
                                                             std::string_view id,
                                                             std::optional<std::string_view> relative);

}  // namespace agent::app
