// Showing workspace files and folders in the desktop's file manager: the two requests that do it,
// and the small interface through which they reach the desktop, filled by the agent host (which
// opens folders and shows items through the shell's opener).
//
// Blocks while the file manager is asked; runs on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/app/core/app_reply.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace agent::app {

class WorkspaceRegistry;

class WorkspaceBrowser {
 public:
  virtual ~WorkspaceBrowser() = default;
  // Opens the folder; a failure, in the user's words, when the file manager cannot be started or
  // reports that it did not open it.
  virtual base::Status open_folder(const std::filesystem::path& folder) = 0;
  // Opens the folder holding `file` with the file selected.
  virtual base::Status show_item(const std::filesystem::path& file) = 0;
};

// {"revealed": true}: a file is shown selected in its folder, a folder is opened. The target is
// resolved and contained like a listing's before the file manager is asked; BadRequest
// "无法打开文件浏览器：…" with the browser's cause when it cannot be started or did not open it (or
// the host gave none: `browser` null).
AppResult<base::Json> reveal_workspace_path_in_explorer(const WorkspaceRegistry& registry,
                                                        WorkspaceBrowser* browser, std::string_view id,
                                                        std::optional<std::string_view> relative);

// {"opened": id}: the entry's stored folder is opened as it stands, neither resolved nor tested; an
// unknown id is not_found before the file manager is asked.
AppResult<base::Json> open_workspace_folder_in_explorer(const WorkspaceRegistry& registry,
                                                        WorkspaceBrowser* browser, std::string_view id);

}  // namespace agent::app
