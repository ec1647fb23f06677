// The workspace forms of the connector requests: saving one connector into a registered workspace's
// `.agents/mcp.json` ("add_mcp_server" and "update_mcp_server" with a `ws_root`), and the switch that
// follows a change of a workspace connector's flag or trust ("set_mcp_enabled" with a `ws_root`,
// "ws_mcp_trust"): the workspace scope is refreshed, then each named connector is connected or
// disconnected in a task of its own that nobody waits for.
//
// Blocks on the file system; run it on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/core/trust_store.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class McpHub;
class WorkspaceRegistry;

// What the operations need of the application.
struct WorkspaceConnectorServices {
  const WorkspaceRegistry* registry = nullptr;
  // The workspace connector trust store: the workspace connector service itself.
  std::optional<TrustStore> trust;
  // The workspace scope refresh of the application.
  std::function<void()> refresh_scope;
  std::shared_ptr<McpHub> hub;
};

// The root of the registered workspace `ws_root` names, as the registry holds it: "工作空间不可用"
// without a registry, "目标位置不是已登记的工作空间" for a blank or unregistered root, and, when
// `needs_trust`, "空间连接器功能未就绪，请重启应用" without the trust store. Every error is BadRequest.
AppResult<std::filesystem::path> workspace_connector_target(const WorkspaceConnectorServices& services,
                                                            std::string_view ws_root, bool needs_trust);

// Checks that `ws_root` is a registered workspace ("目标位置不是已登记的工作空间", also for a blank root;
// "工作空间不可用" without a registry) and that the service is there ("空间连接器功能未就绪，请重启应用"),
// decodes `config` (as the request sent it, a repeated member refused; "配置非法：…") without its `source`,
// validates it under `name` ("配置未通过校验：…"), and puts it into the workspace's file, keeping the
// `enabled` of an entry of that name. Then the scope is refreshed, which starts a connector that is new there
// (it is trusted at once). Every error is BadRequest; nothing is written before the file is replaced.
AppResult<void> save_workspace_connector(const base::Json& config, const WorkspaceConnectorServices& services,
                                         std::string_view ws_root, std::string_view name);

// Refreshes the scope, then, with a hub, starts one task per name that connects it (`connect`) or
// disconnects it; a name the user's or a plug-in's layer has, or that the workspaces' scope still
// has enabled, is not disconnected, that connector running under it. Returns at once.
void apply_workspace_connector_changes(const std::vector<std::string>& names,
                                       const WorkspaceConnectorServices& services, bool connect);

}  // namespace agent::app
