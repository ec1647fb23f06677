// The workbench's sub-agent settings at user level (list, save, delete) and the switch of the
// agent's global approval policy. The agent registry checks names and writes agents.json; these
// pick the operation, shape the reply and refuse when the application has no registry. A request
// that carries `ws_root` is served by the workspace equipment operations instead, and a policy
// request that names a session by the session's own override.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/core/agent.hpp"
#include "agent/core/policy_enums.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// "Never", "OnRequest", "UnlessTrusted", "Auto" or "Full": the policy as the log names it.
std::string_view approval_policy_log_name(ApprovalPolicy policy);

// {"builtin","custom","plugin","workspace"}: the built-in agents of the effective list, the custom
// ones (with their connector groups and grant to delegate), the plug-in agents by plug-in, and the workspace
// agents (of `ws_root` alone when given); all empty without a registry.
base::Json list_agents(const AgentRegistry* registry, const std::optional<std::string>& ws_root);

// {"saved": the trimmed name, "hot": true}. A built-in's name keeps only the sent definition's model and
// enabled flag, a plug-in agent's name only its model; any other name saves a custom agent.
// bad_request "子智能体功能未就绪，请重启应用" without a registry; the registry's errors unchanged.
AppResult<base::Json> save_agent(AgentRegistry* registry, AgentSpec spec);

// {"deleted": the name as sent}; built-in and plug-in agents are refused by the registry.
AppResult<base::Json> delete_agent(AgentRegistry* registry, std::string_view name);

// Replaces the approval setting of the agent's policy (the rest stays), logs the switch and answers
// {"approval": the policy's word}.
base::Json set_policy(Agent& agent, ApprovalPolicy approval);

// {"approval": the word of the global policy in force}, in the shape set_policy answers, so that
// the page shows the setting a later switch would replace.
base::Json get_policy(const Agent& agent);

}  // namespace agent::app
