// The workspace registry: the folders agent sessions work in, kept in `<data root>/config/
// workspaces.json`, with the built-in "default" workspace under `<data root>/data/workspaces/default`
// that always exists and cannot be removed, and the id of the current workspace.
//
// Locking. The entry list and the current id sit behind one reader-writer lock ("workspace state").
// Lookups and the list view read under it; create, add, remove and select hold it for writing for
// the whole change including the save, so the file always follows the memory. It is never held while
// a directory tree is walked or a process is started: callers copy a root out first.
//
// Every operation blocks on the file system; callers on the runtime reach it through
// base::run_blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/workspaces/workspace_entry.hpp"
#include "base/json_fwd.hpp"
#include "base/settings_name.hpp"

namespace agent {
class Agent;
}

namespace agent::app {

inline constexpr const char* kDefaultWorkspaceId = "default";
inline constexpr const char* kDefaultWorkspaceName = "默认工作空间";

// The id, name and root folder of one entry, copied out of the registry.
struct WorkspaceRef {
  std::string id;
  std::string name;
  std::filesystem::path path;

  bool operator==(const WorkspaceRef&) const = default;
};

// The next ticket of the process-wide id counter (starting at 0); ids of concurrent operations
// never repeat.
std::uint64_t take_workspace_ticket();

// "<prefix>-<wall-clock nanoseconds since the epoch, 0 before it>-<ticket>".
std::string new_workspace_id(std::string_view prefix);

// The id with every character other than A-Z, a-z, 0-9 and "-" replaced by "_".
std::string directory_safe_name(std::string_view id);

// Writes the list in its stored form (pretty, no final line end) through an atomic replace, creating
// the parent folder first. Io for the folder and the replace, Json when a path is not UTF-8.
AppResult<void> save_workspaces_json(const std::filesystem::path& file,
                                     const std::vector<WorkspaceEntry>& entries);

// The diagnostic lines of a load, each written to standard error by default.
using WorkspaceDiagnostic = std::function<void(std::string_view line)>;

class WorkspaceRegistry {
 public:
  // Reads `<data_root>/config/workspaces.json`: a file that does not parse is moved to
  // "workspaces.json.corrupt" (with a diagnostic line) and the list starts empty; an empty list gets
  // the default workspace in `initial_folder` (else its usual folder) and a default entry stored
  // elsewhere is moved to that folder (with a diagnostic line). The current workspace is
  // the one selected or created last. The list is written back at once. Io when the file cannot be
  // read (or is not UTF-8), a folder cannot be made or the file cannot be written.
  static AppResult<std::shared_ptr<WorkspaceRegistry>> load_workspaces_json(
      const std::filesystem::path& data_root, const std::optional<std::filesystem::path>& initial_folder = {},
      const WorkspaceDiagnostic& diagnostic = {});

  const std::filesystem::path& file() const { return file_; }

  // {"workspaces": [entries in list order], "current": the current entry or null}, with "setAside"
  // when the load set the damaged file aside.
  base::Json workspaces_view() const;
  // The list as the user asks for it: a copy of a file that repeated ids and could not be kept at
  // load (the disk full) is tried again first, so that it is made once there is room.
  base::Json listed_view();
  std::vector<WorkspaceEntry> entries() const;

  std::optional<WorkspaceRef> current_workspace() const;
  std::optional<std::filesystem::path> current_workspace_path() const;
  // Exact, case-sensitive id match.
  std::optional<WorkspaceRef> workspace_entry_by_id(std::string_view id) const;
  std::optional<std::filesystem::path> workspace_root_of(std::string_view id) const;

  // Each answers the list view after the change, which is saved before the answer.
  AppResult<base::Json> create_managed_workspace(std::string_view name);
  AppResult<base::Json> add_local_workspace_entry(std::string_view path,
                                                  std::optional<std::string_view> name);
  AppResult<base::Json> remove_workspace_entry(std::string_view id);
  // No id selects "default".
  AppResult<base::Json> select_workspace_entry(std::optional<std::string_view> id);

  // Replaces the policy's workspace roots by the current workspace's folder, or by none.
  void sync_policy_roots(Agent& agent) const;

  WorkspaceRegistry(std::filesystem::path file, std::vector<WorkspaceEntry> entries,
                    std::optional<std::string> current);

 private:
  base::Json view_locked() const;
  const WorkspaceEntry* find_locked(std::string_view id) const;
  // Before a change is saved: the copy of a file whose repeated ids' copy the load could not make
  // is tried again; while it cannot be made, the change is refused and the file left as it is.
  AppResult<void> keep_copy_locked();

  std::filesystem::path file_;
  mutable std::shared_mutex state_lock_;  // "workspace state": entries_ and current_
  std::vector<WorkspaceEntry> entries_;
  std::optional<std::string> current_;
  // What the load set aside (the damaged file), said in every listing of this run.
  std::optional<base::SetAsideFile> set_aside_;
  // The text of a file that repeats ids whose copy is not made yet: its later entries are only there.
  std::optional<std::string> unkept_text_;
};

}  // namespace agent::app
