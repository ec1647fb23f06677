// What the agent application asks about workspaces on behalf of sessions and requests: the registry
// or the refusal that workspaces are off, the workspace a session is bound to, the selected
// workspace, and the check that a request's `ws_root` names a registered workspace. They only read:
// the registry under its read lock, the session store through its own operations.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"

namespace agent::app {

class SessionStore;

// The registry, or BadRequest "工作空间未启用" when the application has none.
AppResult<std::shared_ptr<WorkspaceRegistry>> workspace_registry_or_err(
    const std::shared_ptr<WorkspaceRegistry>& registry);

// The folder of the workspace the session is bound to; nothing for an unknown session, one without
// a workspace, or a workspace no longer registered. Fails without a registry ("工作空间未启用") and
// with the store's own error.
AppResult<std::optional<std::filesystem::path>> session_workspace_root(const WorkspaceRegistry* registry,
                                                                       SessionStore& sessions,
                                                                       std::string_view session_id);

// The registry's copy of the session's workspace entry; nothing on any failure.
std::optional<WorkspaceRef> session_workspace_entry(const WorkspaceRegistry* registry, SessionStore& sessions,
                                                    std::string_view session_id);

// The current workspace's id and folder; nothing without a registry or a selection.
std::optional<std::string> selected_workspace_id(const WorkspaceRegistry* registry);
std::optional<std::filesystem::path> selected_workspace_root(const WorkspaceRegistry* registry);

// Nothing for an absent or blank `ws_root` (user level); otherwise the path, as the registry holds
// it, of the first entry whose path matches the given one component by component or once both are
// canonical. BadRequest "工作空间不可用" without a registry, "目标位置不是已登记的工作空间" when no
// entry matches.
AppResult<std::optional<std::filesystem::path>> resolve_registered_workspace(
    const WorkspaceRegistry* registry, std::optional<std::string_view> ws_root);

}  // namespace agent::app
