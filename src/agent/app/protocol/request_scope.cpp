/*
 * Collects the workspace roots a request may refer to, and resolves a given `ws_root` against the
 * registered workspaces.
 */
#include "agent/app/protocol/request_scope.hpp"

#include "agent/app/agent_app.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"

namespace agent::app::protocol {

ScopeInputs request_scope(const AgentApp& app, const std::optional<std::string>& session_id,
                          std::optional<std::string> ws_root) {
  ScopeInputs scope;
  scope.ws_root = std::move(ws_root);
  if (session_id && app.workspaces) {
    // A failed lookup is dropped here, leaving session_root unset while the rest of the scope is
    // still filled in.
    if (auto root = session_workspace_root(app.workspaces.get(), *app.store, *session_id); root)
      scope.session_root = std::move(*root);
  }
  scope.current_root = selected_workspace_root(app.workspaces.get());
  return scope;
}

AppResult<std::optional<std::filesystem::path>> request_workspace(const AgentApp& app,
                                                                  const std::optional<std::string>& ws_root) {
  // Only an absent value is settled here; a blank one goes on to resolve_registered_workspace like
  // any other text.
  if (!ws_root) return std::optional<std::filesystem::path>();
  return resolve_registered_workspace(app.workspaces.get(), std::optional<std::string_view>(*ws_root));
}

}  // namespace agent::app::protocol
