/*
 * Turns the persona text stored for a session into what one turn may use. The text is parsed into
 * a kind, id and layer, the expert or team is looked up in that layer, and the result becomes name
 * lists of tools and sub-agents plus, for a team, the leader's model. PersonaResolver holds only
 * its services, so each call reads the session and the registries again, and two lookups within
 * one turn can differ. A persona that cannot be found or read leaves the turn with the choices of
 * an unbound session.
 */
#include "agent/app/personas/persona_turn.hpp"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/app/models/agent_registry.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/personas/team_runtime.hpp"
#include "base/utf8.hpp"

namespace agent::app::persona_turn_detail {

constexpr std::string_view kExpertGone = "专家已不存在";
constexpr std::string_view kTeamGone = "专家团已不存在";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

bool registered(const std::vector<ToolSpec>& specs, std::string_view name) {
  return std::ranges::any_of(specs, [name](const ToolSpec& spec) { return spec.name == name; });
}

void push_unique(std::vector<std::string>& names, std::string_view name) {
  if (!contains(names, name)) names.emplace_back(name);
}

}  // namespace agent::app::persona_turn_detail

namespace agent::app {

std::vector<std::string> resolve_tool_selection(const ToolSelection& selection,
                                                const std::vector<std::string>& connectors,
                                                const std::vector<ToolSpec>& specs, bool has_skills) {
  using namespace persona_turn_detail;
  std::vector<std::string> names;
  if (std::holds_alternative<ToolSelection::All>(selection)) {
    // Everything is offered as registered; connectors and skills play no part here or in the deny
    // branch.
    for (const auto& spec : specs) names.push_back(spec.name);
    return names;
  }
  if (const auto* deny = std::get_if<ToolSelection::Deny>(&selection)) {
    for (const auto& spec : specs)
      if (!contains(deny->names, spec.name)) names.push_back(spec.name);
    return names;
  }
  const auto& allowed = std::get<ToolSelection::Allow>(selection).names;
  // Walking `specs` instead of the allow list keeps the registry's order and drops names that are
  // not registered: specs a, b, c with allowed {c, x} give {c}.
  for (const auto& spec : specs)
    if (contains(allowed, spec.name)) names.push_back(spec.name);
  // These are appended after the allowed names, so the result is no longer sorted; push_unique
  // keeps a tool the list already named from appearing twice.
  for (const auto tool : kMandatoryPersonaTools)
    if (registered(specs, tool)) push_unique(names, tool);
  if (has_skills && registered(specs, kSkillLoadingTool)) push_unique(names, kSkillLoadingTool);
  if (!connectors.empty()) {
    for (const auto& spec : specs) {
      const auto& group = spec.traits.group;
      // Tools without a group, or in a group of another sort, cannot belong to a connector.
      if (!group || !group->starts_with("mcp:")) continue;
      // Dropping the four characters of "mcp:" leaves the connector's name: the group "mcp:mail"
      // is matched against "mail".
      if (contains(connectors, std::string_view(*group).substr(4))) push_unique(names, spec.name);
    }
  }
  return names;
}

std::vector<std::string> builtin_agent_names(std::vector<AgentSpec> builtins) {
  std::vector<std::string> names;
  // The vector is the function's own copy, so the names can be moved out of it.
  for (auto& spec : builtins) names.push_back(std::move(spec.name));
  return names;
}

void team_member_agent_names(std::string_view team_id, const std::vector<ResolvedMember>& members,
                             std::vector<std::string>& out) {
  for (const auto& resolved : members) out.push_back(member_agent_name(team_id, member_id(resolved.member)));
}

std::vector<std::string> enabled_agent_names(std::vector<AgentSpec> specs,
                                             const std::optional<std::string>& canonical_root) {
  std::vector<std::string> names;
  for (auto& spec : specs) {
    if (!spec.enabled) continue;
    // Without a root every workspace definition is skipped, and with one only those of that same
    // root stay.
    if (spec.ws && (!canonical_root || *spec.ws != *canonical_root)) continue;
    names.push_back(std::move(spec.name));
  }
  return names;
}

std::optional<AgentSpec> find_enabled_agent(std::vector<AgentSpec> specs, std::string_view name) {
  for (auto& spec : specs)
    if (spec.enabled && spec.name == name) return std::move(spec);
  return std::nullopt;
}

std::string subagent_delegation_input(const AgentSpec& agent, std::string_view rest) {
  // The trimmed text only decides whether there is a task at all; a task that is not blank is
  // passed on untrimmed, as the user wrote it.
  const std::string_view trimmed = base::trim_unicode_space(rest);
  std::string out = "[用户委派子智能体 ";
  out += agent.title.empty() ? agent.name : agent.title;
  out += "] 请使用 task 工具把下方事项委派给该子智能体执行（subagent_type=\"";
  out += agent.name;
  out += "\"，事项原文作为 prompt 传入），完成后向用户汇报结果。\n\n事项：";
  if (trimmed.empty())
    out += "（用户未附具体事项，先向用户确认要做什么）";
  else
    out += rest;
  return out;
}

std::optional<RegisteredWorkspaceRoot> PersonaResolver::workspace_of(
    std::optional<std::string_view> session_id) const {
  if (!session_id || !services_.session_workspace) return std::nullopt;
  return services_.session_workspace(*session_id);
}

// None means the session has no readable persona. A persona that is bound but cannot be used still
// gives a status, with `missing` holding either the lookup's error or the words saying it no
// longer exists.
std::optional<PersonaStatus> PersonaResolver::session_persona_status(std::string_view session_id) const {
  using namespace persona_turn_detail;
  if (!services_.session_persona) return std::nullopt;
  const auto text = services_.session_persona(session_id);
  if (!text) return std::nullopt;
  auto ref = parse_persona_ref(*text);
  if (!ref) return std::nullopt;
  PersonaStatus status{ref->kind, ref->id, std::nullopt, ref->layer};
  if (ref->kind == PersonaKind::Expert) {
    auto found = find_expert_for_session(session_id, ref->id, ref->layer);
    if (!found)
      status.missing = app_error_display(found.error());
    else if (!*found)
      status.missing = std::string(kExpertGone);
  } else {
    auto found = find_team_for_session(session_id, ref->id, ref->layer);
    if (!found)
      status.missing = app_error_display(found.error());
    else if (!*found)
      status.missing = std::string(kTeamGone);
  }
  return status;
}

PersonaLayer PersonaResolver::layer_of(std::optional<std::string_view> session_id, PersonaKind kind,
                                       std::string_view id, PersonaLayer layer) const {
  // A layer the caller names wins; only Any is replaced by the one stored with the session's
  // persona.
  if (layer != PersonaLayer::Any || !session_id || !services_.session_persona) return layer;
  const auto text = services_.session_persona(*session_id);
  if (!text) return layer;
  const auto ref = parse_persona_ref(*text);
  // The stored layer applies to that very persona only: in a session bound to expert "a" in the
  // workspace layer, a lookup of expert "b" stays Any.
  return ref && ref->kind == kind && ref->id == id ? ref->layer : layer;
}

AppResult<std::optional<ExpertProfile>> PersonaResolver::find_expert_for_session(
    std::optional<std::string_view> session_id, std::string_view id, PersonaLayer layer) const {
  layer = layer_of(session_id, PersonaKind::Expert, id, layer);
  const auto workspace = workspace_of(session_id);
  if (!services_.experts) return std::optional<ExpertProfile>();
  if (layer == PersonaLayer::User) return get_user_expert(*services_.experts, id);
  // The directory has to be checked first because expert_ws_lookup goes on to the user level when
  // the workspace has no such expert. The id is validated before it is joined to the path, so an
  // invalid one never reaches the file system.
  if (layer == PersonaLayer::Workspace) {
    // Bound to the workspace's own expert: the user's of that id never stands in for it.
    if (!workspace || !is_valid_expert_id(id) ||
        !std::filesystem::is_directory(workspace_experts_dir(workspace->root) / std::string(id)))
      return std::optional<ExpertProfile>();
  }
  if (workspace) return expert_ws_lookup(*services_.experts, workspace->root, id);
  return get_user_expert(*services_.experts, id);
}

AppResult<std::optional<std::pair<TeamProfile, std::optional<RegisteredWorkspaceRoot>>>>
PersonaResolver::find_team_for_session(std::optional<std::string_view> session_id, std::string_view id,
                                       PersonaLayer layer) const {
  using Found = std::optional<std::pair<TeamProfile, std::optional<RegisteredWorkspaceRoot>>>;
  layer = layer_of(session_id, PersonaKind::Team, id, layer);
  const auto workspace = workspace_of(session_id);
  if (!services_.teams) return Found();
  // The same rule as for experts: a team bound to the workspace layer counts as absent when its
  // directory there is gone, even if the user has a team of that id.
  if (layer == PersonaLayer::Workspace &&
      (!workspace || !is_valid_expert_id(id) ||
       !std::filesystem::is_directory(workspace_teams_dir(workspace->root) / std::string(id))))
    return Found();
  // Any reads through the workspace when there is one; the User layer, or a session without a
  // workspace, reads the user's team directly.
  auto found = workspace && layer != PersonaLayer::User
                   ? read_team_bundle(*services_.teams, workspace->root, id)
                   : team_bundle_profile(*services_.teams, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return Found();
  // The workspace goes along even when the team was found at user level, because the team's expert
  // and agent references are resolved against it.
  return Found(std::in_place, std::move(**found), workspace);
}

std::optional<std::string> PersonaResolver::session_expert_id(std::string_view session_id) const {
  auto status = session_persona_status(session_id);
  // A bound expert that cannot be used counts as no expert here.
  if (!status || status->kind != PersonaKind::Expert || status->missing) return std::nullopt;
  return std::move(status->id);
}

std::vector<ResolvedMember> PersonaResolver::resolve_team_members(
    const TeamProfile& team, const std::optional<RegisteredWorkspaceRoot>& workspace) const {
  // The qualified name is needed because this method hides the free function of the same name.
  return agent::app::resolve_team_members(services_.experts.get(), services_.agents.get(), team, workspace);
}

std::vector<std::string> PersonaResolver::team_subagents(
    const TeamProfile& team, const std::optional<RegisteredWorkspaceRoot>& workspace) const {
  // A team sees the built-in sub-agents and its own runnable members; other enabled definitions
  // are not added.
  std::vector<std::string> names = builtin_agent_names(builtin_subagent_profiles());
  team_member_agent_names(team.id, resolve_team_members(team, workspace), names);
  return names;
}

std::vector<std::string> PersonaResolver::subagent_names_for_session(
    std::optional<std::string_view> session_id, std::string_view excluded) const {
  if (session_id && services_.session_persona) {
    if (const auto text = services_.session_persona(*session_id)) {
      if (auto ref = parse_persona_ref(*text); ref && ref->kind == PersonaKind::Team) {
        // No layer is passed, so layer_of supplies the one the session is bound to. A team that
        // cannot be loaded falls through to the ordinary list below.
        if (auto found = find_team_for_session(session_id, ref->id); found && *found)
          return team_subagents((*found)->first, (*found)->second);
      }
    }
  }
  if (!services_.agents) return {};
  std::optional<std::string> canonical_root;
  if (auto workspace = workspace_of(session_id)) canonical_root = std::move(workspace->canonical);
  std::vector<std::string> names =
      enabled_agent_names(services_.agents->agent_specs_snapshot(), canonical_root);
  std::vector<std::string> team_names;
  for (auto& spec : services_.agents->runtime_team_agents()) team_names.push_back(std::move(spec.name));
  // Agents registered at run time for teams may be in the snapshot, but a session without a usable
  // team must not be offered them. An empty `excluded` removes nothing.
  std::erase_if(names, [&](const std::string& name) {
    return persona_turn_detail::contains(team_names, name) || (!excluded.empty() && name == excluded);
  });
  return names;
}

PersonaTurn PersonaResolver::persona_resolve_for_turn(std::string_view session_id) const {
  PersonaTurn turn;
  // Set before the persona is looked at, so this list stands if the persona is missing or
  // disappears before the second lookup below.
  turn.subagents = make_name_list(subagent_names_for_session(session_id, ""));
  const auto status = session_persona_status(session_id);
  if (status && !status->missing) {
    const std::vector<ToolSpec> specs =
        services_.tool_specs ? services_.tool_specs() : std::vector<ToolSpec>{};
    if (status->kind == PersonaKind::Team) {
      if (auto found = find_team_for_session(session_id, status->id); found && *found) {
        const TeamProfile& team = (*found)->first;
        turn.subagents = make_name_list(team_subagents(team, (*found)->second));
        // A model that cannot be had costs only the model: `turn.model` stays null, the notice
        // says why, and the team's sub-agents remain.
        if (team.leader.model) {
          // Without a provider service the lookup is treated as NotFound, so one failure path
          // serves both cases.
          AppResult<std::shared_ptr<ChatModel>> model =
              services_.provider_model ? services_.provider_model(*team.leader.model)
                                       : AppResult<std::shared_ptr<ChatModel>>(
                                             std::unexpected(AppError{AppErrorKind::NotFound, ""}));
          if (model)
            turn.model = std::move(*model);
          else
            turn.notice = "主理人指定的模型不可用（" + model.error().text + "），本回合回落当前模型";
        }
      }
    } else if (auto found = find_expert_for_session(session_id, status->id); found && *found) {
      const ExpertProfile& expert = **found;
      // An expert without a tool selection leaves `turn.tools` unset, which offers every tool.
      if (expert.tools)
        turn.tools = make_name_list(
            resolve_tool_selection(*expert.tools, expert.connectors, specs, !expert.skills.empty()));
      // A sub-agent named like the expert's own id is left out, so the expert is not offered
      // itself to delegate to.
      turn.subagents = make_name_list(subagent_names_for_session(session_id, expert.id));
    }
  }
  // This has to come last, since it narrows the final list; it also runs for teams and for
  // sessions without a persona, whose `tools` are still unset here.
  if (services_.restrict_tools_to_workspace) services_.restrict_tools_to_workspace(session_id, turn.tools);
  return turn;
}

Json PersonaResolver::get_session_persona(std::string_view session_id) const {
  Json out = Json::object();
  const auto status = session_persona_status(session_id);
  if (!status) {
    out["persona"] = nullptr;
    return out;
  }
  Json persona = Json::object();
  persona["kind"] = persona_kind_word(status->kind);
  persona["id"] = status->id;
  std::optional<std::pair<std::string, std::string>> named;  // name, avatar
  if (status->kind == PersonaKind::Expert) {
    if (auto found = find_expert_for_session(session_id, status->id); found && *found)
      named.emplace((*found)->name, (*found)->avatar);
  } else if (auto found = find_team_for_session(session_id, status->id); found && *found) {
    named.emplace((*found)->first.name, (*found)->first.avatar);
  }
  // A persona that is gone keeps its kind and id in the reply, with a null name and the reason
  // under "invalid".
  persona["name"] = named ? Json(named->first) : Json(nullptr);
  persona["avatar"] = named && !named->second.empty() ? Json(named->second) : Json(nullptr);
  persona["invalid"] = status->missing ? Json(*status->missing) : Json(nullptr);
  out["persona"] = std::move(persona);
  return out;
}

}  // namespace agent::app
