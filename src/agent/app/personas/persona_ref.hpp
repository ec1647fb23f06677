// The runnable members of a team (the persona references themselves are in
// core/persona_ref_text.hpp). A team's members that refer to an expert or a sub-agent run only while
// that expert or sub-agent can be found in the session's scope.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/persona_ref_text.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_profile.hpp"
#include "agent/core/agent_profiles.hpp"

namespace agent::app {

class AgentRegistry;

// A member that can run, with the expert it refers to (expert references only).
struct ResolvedMember {
  Member member;
  std::optional<ExpertProfile> expert;
  bool operator==(const ResolvedMember&) const = default;
};

// True when `specs` holds an enabled definition named `name` exactly that is global or, with a
// canonical root, of that workspace; without a root only global definitions count.
bool agent_available(const std::vector<AgentSpec>& specs, std::string_view name,
                     const std::optional<std::string>& canonical_root);

// The members of `team` that can run, in profile order: inline members always; expert references
// whose expert is found (in the workspace first, then at user level, or only at user level without
// a workspace), with it attached; sub-agent references that agent_available admits. A missing
// registry, a failed lookup or a missing target drops the member silently.
std::vector<ResolvedMember> resolve_team_members(const ExpertRegistry* experts, const AgentRegistry* agents,
                                                 const TeamProfile& team,
                                                 const std::optional<RegisteredWorkspaceRoot>& workspace);

}  // namespace agent::app
