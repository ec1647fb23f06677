// The runtime team: every member of every usable team exists as a sub-agent definition named
// "<team>__<member>", which the leader's session delegates to with the task tool. The set is not
// stored: it is rebuilt whole from the team directories and replaces the agent registry's team set
// in one step, so a reader sees either the old or the new set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/personas/persona_ref.hpp"
#include "agent/app/personas/team_registry.hpp"

namespace agent::app {

class AgentRegistry;

// The closing paragraph of every member agent's system prompt, beginning with two line feeds.
std::string_view delivery_rules_text();

// "<team id>__<member id>".
std::string member_agent_name(std::string_view team_id, std::string_view member_id);

// One member as a sub-agent definition: enabled, not built-in, without a task grant and without a
// workspace; prompt, tools, model and connector groups from the member's shape and the expert or
// sub-agent it refers to (missing ones give an empty prompt, all tools and no model).
AgentSpec build_member_agent_spec(std::string_view team_id, const Member& member, const ExpertProfile* expert,
                                  const AgentSpec* agent);

// One definition per resolved member, in order; a sub-agent reference takes the first definition of
// that name in the registry's current list (no enabled or workspace check).
std::vector<AgentSpec> team_member_agent_specs(const TeamProfile& team,
                                               const std::vector<ResolvedMember>& members,
                                               const AgentRegistry* agents);

// Appends `specs` to `runtime_team`, each with `ws` set to the team's workspace text (none for a
// user-level team).
void stamp_team_workspace(std::vector<AgentSpec> specs, const std::optional<std::string>& workspace,
                          std::vector<AgentSpec>& runtime_team);

// Rebuilds the runtime team from every usable team of every root and installs it in `agents`.
// Nothing happens without `agents`; without `teams` the team set becomes empty. Never fails: a team
// that cannot be read contributes nothing.
void team_registry_refresh(const TeamRegistry* teams, const ExpertRegistry* experts, AgentRegistry* agents);

}  // namespace agent::app
