/*
 * Narrows a team to the members that can run now: inline members pass as they are, while
 * references need an expert found by lookup or an enabled agent definition in scope.
 */
#include "agent/app/personas/persona_ref.hpp"

#include "agent/app/models/agent_registry.hpp"

namespace agent::app::persona_ref_detail {

std::optional<ExpertProfile> find_expert(const ExpertRegistry& experts, std::string_view id,
                                         const std::optional<RegisteredWorkspaceRoot>& workspace) {
  // A failed lookup and an expert that is not there both end as nullopt, so the caller cannot tell
  // them apart.
  auto found = workspace ? expert_ws_lookup(experts, workspace->root, id) : get_user_expert(experts, id);
  if (!found) return std::nullopt;
  return std::move(*found);
}

}  // namespace agent::app::persona_ref_detail

namespace agent::app {

bool agent_available(const std::vector<AgentSpec>& specs, std::string_view name,
                     const std::optional<std::string>& canonical_root) {
  return std::ranges::any_of(specs, [&](const AgentSpec& spec) {
    if (spec.name != name || !spec.enabled) return false;
    // Roots are compared as plain text, so both sides must be in canonical form: a definition of
    // "/w/a" does not match "/w/a/".
    return !spec.ws || (canonical_root && *spec.ws == *canonical_root);
  });
}

std::vector<ResolvedMember> resolve_team_members(const ExpertRegistry* experts, const AgentRegistry* agents,
                                                 const TeamProfile& team,
                                                 const std::optional<RegisteredWorkspaceRoot>& workspace) {
  using namespace persona_ref_detail;
  std::optional<std::string> canonical_root;
  // Agent definitions are matched by the canonical text, whereas find_expert looks experts up
  // under `workspace->root`.
  if (workspace) canonical_root = workspace->canonical;
  std::vector<ResolvedMember> out;
  for (const auto& member : team.members) {
    if (std::holds_alternative<Member::Inline>(member)) {
      out.push_back(ResolvedMember{member, std::nullopt});
    } else if (const auto* e = std::get_if<Member::ExpertRef>(&member)) {
      // Without a registry only the references of that kind drop out; the loop goes on with the
      // others.
      if (experts == nullptr) continue;
      if (auto expert = find_expert(*experts, e->expert, workspace))
        out.push_back(ResolvedMember{member, std::move(expert)});
    } else if (const auto* a = std::get_if<Member::AgentRef>(&member)) {
      if (agents == nullptr) continue;
      if (agent_available(agents->agent_specs_snapshot(), a->agent, canonical_root))
        out.push_back(ResolvedMember{member, std::nullopt});
    }
  }
  return out;
}

}  // namespace agent::app
