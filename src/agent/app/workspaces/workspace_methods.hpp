// The agent application's workspace methods behind the workbench's requests: the six registry
// methods (list, create, add a local folder, remove, select, open a folder) and the workspace file
// requests (listing, reveal, preview, search), whose file work runs on the blocking pool.
//
// After every successful create, add, remove and select the agent policy's workspace roots hold the
// current workspace's folder; a failed change leaves them as they were. None of these runs the
// workspace scope refresh.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/core/app_reply.hpp"
#include "base/async.hpp"
#include "base/json_fwd.hpp"

namespace agent {
class Agent;
}

namespace agent::app {

class SessionStore;
class WorkspaceBrowser;
class WorkspaceRegistry;

// The services the methods use, as the application holds them; each may be absent.
struct WorkspaceServices {
  std::shared_ptr<WorkspaceRegistry> registry;  // absent: "工作空间未启用"
  std::shared_ptr<Agent> agent;                 // whose policy roots follow the current workspace
  std::shared_ptr<WorkspaceBrowser> browser;    // the desktop's file manager
  std::shared_ptr<SessionStore> sessions;       // for a search named by its session
};

// Each answers the registry listing {"workspaces": [...], "current": …}.
AppResult<base::Json> list_workspaces(const WorkspaceServices& services);
AppResult<base::Json> create_workspace(const WorkspaceServices& services, std::string_view name);
// The listing, with "note" (kReadOnlyWorkspaceNote) last when this process cannot write in the
// folder.
inline constexpr std::string_view kReadOnlyWorkspaceNote =
    "已添加，但该文件夹只读：智能体只能读取，不能在这里创建或修改文件";
AppResult<base::Json> add_local_workspace(const WorkspaceServices& services, std::string_view path,
                                          std::optional<std::string_view> name);
AppResult<base::Json> remove_workspace(const WorkspaceServices& services, std::string_view id);
AppResult<base::Json> select_workspace(const WorkspaceServices& services, std::optional<std::string_view> id);
// {"opened": id}.
AppResult<base::Json> open_workspace_folder(const WorkspaceServices& services, std::string_view id);

// The limit a search uses: 80 when none is given, else clamped to 1..200.
std::size_t search_limit(std::optional<std::int64_t> requested);

// {"entries": [...]}.
boost::asio::awaitable<AppResult<base::Json>> list_workspace_dir_request(WorkspaceServices services,
                                                                         base::Executor pool, std::string id,
                                                                         std::optional<std::string> path);
// {"revealed": true}.
boost::asio::awaitable<AppResult<base::Json>> reveal_workspace_path_request(WorkspaceServices services,
                                                                            base::Executor pool,
                                                                            std::string id,
                                                                            std::optional<std::string> path);
// The preview object of the chosen mode.
boost::asio::awaitable<AppResult<base::Json>> read_workspace_file_request(WorkspaceServices services,
                                                                          base::Executor pool, std::string id,
                                                                          std::string path,
                                                                          std::optional<std::string> mode);
// {"files": [...]}: in the workspace of the named session, else the current one.
boost::asio::awaitable<AppResult<base::Json>> search_workspace_files_request(
    WorkspaceServices services, base::Executor pool, std::string query, std::optional<std::int64_t> limit,
    std::optional<std::string> session_id);

}  // namespace agent::app
