/*
 * Names the places inside the data folder and moves two profile folders from below config to the
 * root. data_layout only composes paths: it touches no disk and creates nothing. The migration
 * tries to rename a whole folder first and merges entry by entry when the target exists or the
 * rename fails. File system errors are taken as error codes, so a failed step is counted, logged
 * or passed over instead of thrown.
 */
#include "agent/app/core/data_layout.hpp"

#include <string>
#include <system_error>

#include "base/log.hpp"

namespace agent::app {

namespace data_layout_detail {

inline constexpr base::Logger kLog{"agent::app::layout"};

constexpr const char* kProfileDirs[] = {"experts", "teams"};

// Looks at the path itself without following a link, so a dangling link counts as present and is
// not overwritten. A path whose status cannot be read counts as absent.
bool exists_here(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

void log_moved(const std::filesystem::path& source, const std::filesystem::path& target) {
  kLog.info("专家档案目录已迁移：" + source.string() + " → " + target.string());
}

// Entry by entry; what the target holds already stays, and so does its namesake in the source.
void merge_profile_dir(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code ec;
  // A failure here is not handled on its own: the renames into the missing folder then fail and
  // are counted as leftovers.
  std::filesystem::create_directories(target, ec);
  std::size_t leftovers = 0;
  std::filesystem::directory_iterator it(source, ec);
  if (ec) {
    kLog.warn("专家档案旧目录无法列出：" + source.string(), {{"error", ec.message()}});
    it = std::filesystem::directory_iterator();
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto entry_target = target / it->path().filename();
    if (exists_here(entry_target)) {
      ++leftovers;
      continue;
    }
    std::error_code move_error;
    std::filesystem::rename(it->path(), entry_target, move_error);
    // One entry that cannot be moved does not stop the others.
    if (move_error) ++leftovers;
  }
  // With a and b in the source and b already in the target, a moves, b stays and one leftover is
  // reported. The source is kept, so a later run meets it again.
  if (leftovers > 0) {
    kLog.warn("专家档案目录迁移有残留 " + std::to_string(leftovers) + " 项，旧目录保留：" + source.string());
    return;
  }
  std::filesystem::remove(source, ec);
  log_moved(source, target);
}

}  // namespace data_layout_detail

DataLayout data_layout(const std::filesystem::path& root) {
  DataLayout layout;
  layout.root = root;
  layout.config = root / "config";
  layout.data = root / "data";
  // Built from layout.data, which has to be set before this and the next two lines.
  layout.sessions = layout.data / "sessions";
  layout.skills = layout.data / "skills";
  layout.memories = layout.data / "memories";
  layout.skills_file = layout.config / "skills.json";
  layout.lsp_file = layout.config / "lsp.json";
  layout.mcp_file = layout.config / "mcp.json";
  layout.hooks_file = layout.config / "hooks.json";
  layout.workspaces_file = layout.config / "workspaces.json";
  layout.experts = root / "experts";
  layout.teams = root / "teams";
  layout.agents_file = root / "agents.json";
  layout.auth_file = root / "auth.json";
  layout.plugins = root / "plugins";
  layout.tmp = root / "tmp";
  layout.hook_trust_file = root / "security" / "workspace-hook-trust-v1.json";
  layout.mcp_trust_file = root / "security" / "workspace-mcp-trust-v1.json";
  return layout;
}

std::optional<std::filesystem::path> home_skill_root(const std::optional<std::filesystem::path>& home) {
  // An empty home is treated as unknown; joined, it would give the relative path .agents/skills,
  // which depends on the working directory.
  if (!home || home->empty()) return std::nullopt;
  return *home / ".agents" / "skills";
}

void migrate_profile_dirs(const std::filesystem::path& root) {
  using namespace data_layout_detail;
  for (const char* name : kProfileDirs) {
    const auto source = root / "config" / name;
    const auto target = root / name;
    // With nothing at the old place there is nothing to do, so running this again after a finished
    // move changes nothing.
    if (!exists_here(source)) continue;
    // Renaming the whole folder is tried only when the target is absent. If it fails, for example
    // because the two lie on different file systems, control falls through to the merge.
    if (!exists_here(target)) {
      std::error_code ec;
      std::filesystem::rename(source, target, ec);
      if (!ec) {
        log_moved(source, target);
        continue;
      }
    }
    merge_profile_dir(source, target);
  }
}

}  // namespace agent::app
