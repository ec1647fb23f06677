// The stored form of one registered workspace, and the list that workspaces.json holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/sessions/stored_time.hpp"
#include "agent/core/policy_enums.hpp"
#include "base/json_error.hpp"
#include "base/result.hpp"

namespace agent::app {

// Written as {"id","name","path","kind","created_at","last_selected_at"} (null when never
// selected); an object only. `kind` ("managed" or "local") is read after the other members, so a
// missing `id`, `name`, `path` or `created_at` is reported before it.
struct WorkspaceEntry {
  std::string id;
  std::string name;
  std::string path;  // the workspace directory, as the file system spells it
  WorkspaceKind kind;
  StoredTime created_at;
  std::optional<StoredTime> last_selected_at;

  bool operator==(const WorkspaceEntry&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<WorkspaceEntry>);

base::JsonResult<WorkspaceEntry> read_workspace_entry(std::string_view text);

// The whole text of workspaces.json: one array of entries, only white space after it.
base::JsonResult<std::vector<WorkspaceEntry>> read_workspace_list(std::string_view text);

// The list as text; fails with "path contains invalid UTF-8 characters" when a path cannot be
// written as a JSON string.
base::Result<std::string> write_workspace_list(const std::vector<WorkspaceEntry>& entries,
                                               base::JsonLayout layout = base::JsonLayout::Pretty);

}  // namespace agent::app
