// What a session's persona allows on each turn: the tools the model is offered, the sub-agents the
// task tool may delegate to and, for a team, the model the leader names. Read afresh on every turn
// (nothing is cached between turns); a persona that cannot be used makes the turn run as an
// unbound session, so nothing here fails a turn.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/persona_ref.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/core/tool_definition.hpp"
#include "agent/core/turn_scope.hpp"

namespace agent::app {

class AgentRegistry;

// The tools every persona with an allow list keeps when they are registered, in this order.
inline constexpr std::string_view kMandatoryPersonaTools[] = {"ask_user", "exit_plan", "update_plan"};
inline constexpr std::string_view kSkillLoadingTool = "load_skill";

// The names of `specs` (the registry's list, sorted by name) that `selection` allows. An allow list
// also gets the registered mandatory tools, "load_skill" when `has_skills`, and the tools grouped
// "mcp:<c>" for each mounted connector c; "all" and "deny" add nothing.
std::vector<std::string> resolve_tool_selection(const ToolSelection& selection,
                                                const std::vector<std::string>& connectors,
                                                const std::vector<ToolSpec>& specs, bool has_skills);

std::vector<std::string> builtin_agent_names(std::vector<AgentSpec> builtins);

// Appends "<team>__<member>" for each resolved member, in order.
void team_member_agent_names(std::string_view team_id, const std::vector<ResolvedMember>& members,
                             std::vector<std::string>& out);

// The names of the enabled definitions that are global or of the workspace `canonical_root`.
std::vector<std::string> enabled_agent_names(std::vector<AgentSpec> specs,
                                             const std::optional<std::string>& canonical_root);

// The first enabled definition named `name` exactly.
std::optional<AgentSpec> find_enabled_agent(std::vector<AgentSpec> specs, std::string_view name);

// The turn input that asks the model to delegate `rest` (the input after the slash word) to `agent`
// with the task tool; when `rest` is blank the model is told to ask the user what to do first.
std::string subagent_delegation_input(const AgentSpec& agent, std::string_view rest);

struct PersonaStatus {
  PersonaKind kind = PersonaKind::Expert;
  std::string id;
  std::optional<std::string> missing;  // why the persona cannot be used
  PersonaLayer layer = PersonaLayer::Any;
  bool operator==(const PersonaStatus&) const = default;
};

// What one turn runs with; absent tools offer every tool, an absent model keeps the turn's own.
struct PersonaTurn {
  NameList tools;
  NameList subagents;
  std::shared_ptr<ChatModel> model;
  std::optional<std::string> notice;  // why the leader's model is not used

  TurnOverrides overrides() const { return TurnOverrides{tools, subagents, model}; }
};

// What persona resolution reads of the rest of the application; every member may be empty.
struct PersonaServices {
  std::shared_ptr<ExpertRegistry> experts;
  std::shared_ptr<TeamRegistry> teams;
  std::shared_ptr<AgentRegistry> agents;
  // The session's stored persona text; none for an unknown session or on any store error.
  std::function<std::optional<std::string>(std::string_view session_id)> session_persona;
  // The workspace the session is bound to, with its canonical root text; none on any error.
  std::function<std::optional<RegisteredWorkspaceRoot>(std::string_view session_id)> session_workspace;
  // The tool registry's definitions, sorted by name.
  std::function<std::vector<ToolSpec>()> tool_specs;
  // The chat model of the provider with that id, or the lookup's refusal.
  std::function<AppResult<std::shared_ptr<ChatModel>>(std::string_view provider_id)> provider_model;
  // Narrows the tool list to what the session's workspace may see (connector layers).
  std::function<void(std::string_view session_id, NameList& tools)> restrict_tools_to_workspace;
};

class PersonaResolver {
 public:
  explicit PersonaResolver(PersonaServices services) : services_(std::move(services)) {}

  std::optional<PersonaStatus> session_persona_status(std::string_view session_id) const;
  // The expert `id` as the session sees it, in `layer`; Any takes the layer the session is bound to
  // when its persona is that expert, else the workspace's expert first and then the user's.
  AppResult<std::optional<ExpertProfile>> find_expert_for_session(
      std::optional<std::string_view> session_id, std::string_view id,
      PersonaLayer layer = PersonaLayer::Any) const;
  // The team and the workspace it was looked up under (also when found at user level); the layer
  // as for experts.
  AppResult<std::optional<std::pair<TeamProfile, std::optional<RegisteredWorkspaceRoot>>>>
  find_team_for_session(std::optional<std::string_view> session_id, std::string_view id,
                        PersonaLayer layer = PersonaLayer::Any) const;
  std::optional<std::string> session_expert_id(std::string_view session_id) const;
  std::vector<ResolvedMember> resolve_team_members(
      const TeamProfile& team, const std::optional<RegisteredWorkspaceRoot>& workspace) const;
  std::vector<std::string> subagent_names_for_session(std::optional<std::string_view> session_id,
                                                      std::string_view excluded) const;
  PersonaTurn persona_resolve_for_turn(std::string_view session_id) const;
  // {"persona": null} or {"persona": {"kind","id","name","avatar","invalid"}}.
  Json get_session_persona(std::string_view session_id) const;

 private:
  std::optional<RegisteredWorkspaceRoot> workspace_of(std::optional<std::string_view> session_id) const;
  // `layer`, or when Any the layer the session's own persona of that kind and id is bound to.
  PersonaLayer layer_of(std::optional<std::string_view> session_id, PersonaKind kind, std::string_view id,
                        PersonaLayer layer) const;
  std::vector<std::string> team_subagents(const TeamProfile& team,
                                          const std::optional<RegisteredWorkspaceRoot>& workspace) const;

  PersonaServices services_;
};

}  // namespace agent::app
