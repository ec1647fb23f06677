// The workspace a request works in: its `ws_root`, the session's workspace and the current one, as
// the skill and command services weigh them; and the registered workspace a `ws_root` names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "agent/app/protocol/command_handler.hpp"
#include "agent/app/skills/skill_methods.hpp"

namespace agent::app::protocol {

// The request's `ws_root` as given, the root of the session's workspace (none on any failure) and
// the current workspace's root. Blocks on the store.
ScopeInputs request_scope(const AgentApp& app, const std::optional<std::string>& session_id,
                          std::optional<std::string> ws_root);

// None for an absent or blank `ws_root` (the user level); otherwise the registered workspace it
// names ("目标位置不是已登记的工作空间" when it names none).
AppResult<std::optional<std::filesystem::path>> request_workspace(const AgentApp& app,
                                                                  const std::optional<std::string>& ws_root);

}  // namespace agent::app::protocol
