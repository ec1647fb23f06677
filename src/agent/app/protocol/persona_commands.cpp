/*
 * Turns expert and team commands into calls on ExpertMethods and TeamMethods, built afresh over
 * the application's services inside the function given to blocking_command. That function holds
 * the application by reference, so the application must outlive the work; it owns its command,
 * except for the two imports, which only refer to theirs. Commands with a workspace root either
 * branch to the workspace functions or pass the root on as a view. Team readiness is the one
 * answer computed here, from the team's roster, its resolved members and the same connector check
 * that serves a single expert.
 */
#include "agent/app/protocol/persona_commands.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/app_scope_inputs.hpp"
#include "agent/app/models/provider_reads.hpp"
#include "agent/app/personas/expert_methods.hpp"
#include "agent/app/personas/persona_ref.hpp"
#include "agent/app/personas/team_methods.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/workbench/persona_readiness.hpp"
#include "agent/app/workspaces/workspace_equipment.hpp"

namespace agent::app::protocol {

namespace persona_commands_detail {

// The view points into the caller's string, so it must not outlive the command it came from. An
// absent text stays absent and "" becomes an empty view, so the callee can still tell the two
// apart.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The services are matched by position, so their order here must follow the fields of
// PersonaReadinessServices.
PersonaReadinessServices readiness_services(const AgentApp& app) {
  return PersonaReadinessServices{app.experts, app.skills, app.hub, app.market, app.tools};
}

// The "missing" of a readiness object when it is a non-negative integer.
std::optional<std::uint64_t> missing_count(const Json& readiness) {
  // A value that is not an object also ends up at end() here, so it counts as having no number
  // rather than throwing.
  const auto missing = readiness.find("missing");
  if (missing == readiness.end() || !missing->is_number_integer()) return std::nullopt;
  // The library calls both signed and unsigned numbers integers. Unsigned ones are read directly,
  // because a value above the signed 64-bit maximum would not survive the signed reading below;
  // there -1 gives nothing and 3 gives 3.
  if (missing->is_number_unsigned()) return missing->get<std::uint64_t>();
  const auto value = missing->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Only the registry, the scope and the team itself can fail the command; later gaps become counts.
// With one absent member, two experts lacking 2 and 0, and a leader model without a provider,
// "missing" is 1 + 2 + 0 + 1 = 4.
AppResult<Json> team_readiness(const AgentApp& app, const TeamReadiness& command) {
  const TeamMethods methods(app.team_methods);
  auto registry = methods.team_registry_or_err();
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto scope = methods.scope_of(view_of(command.ws_root));
  if (!scope) return std::unexpected(std::move(scope.error()));
  // A resolved scope reads the team with the workspace's root; without one only the registry is
  // asked.
  auto read = *scope ? read_team_bundle(**registry, (*scope)->root, command.id)
                     : team_bundle_profile(**registry, command.id);
  // The result has two layers: an error means the reading failed, an empty value means there is no
  // such team and becomes not_found.
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::unexpected(not_found_error("团队 '" + command.id + "'"));
  const TeamProfile& team = **read;

  TeamRosterView roster = methods.team_roster_view(team, *scope);
  const std::vector<ResolvedMember> members =
      resolve_team_members(app.experts.get(), app.agents.get(), team, *scope);
  // The count is taken before roster.absent is moved into the reply further down; read after that
  // move, it could no longer be relied on.
  std::uint64_t missing = roster.absent.size();
  Json member_views = Json::array();
  const PersonaReadinessServices services = readiness_services(app);
  for (const ResolvedMember& resolved : members) {
    Json view = Json::object();
    view["id"] = member_id(resolved.member);
    view["display"] = team_member_label(resolved.member);
    // A member without a resolved expert still gets its view, but no "missing" key, so "not
    // checked" stays distinct from a checked 0.
    if (resolved.expert) {
      // A failed check is dropped: the member adds nothing to the total, and the other members are
      // still reported.
      const auto readiness = connector_status_for_personas(services, resolved.expert->id);
      if (readiness) {
        if (const auto count = missing_count(*readiness)) {
          view["missing"] = *count;
          missing += *count;
        }
      }
    }
    member_views.push_back(std::move(view));
  }
  // A leader without a model of its own adds nothing.
  if (team.leader.model && !provider_lookup(app.providers, *team.leader.model)) ++missing;

  Json out = Json::object();
  out["id"] = command.id;
  out["missing"] = missing;
  out["absent"] = std::move(roster.absent);
  out["members"] = std::move(member_views);
  out["roster"] = std::move(roster.roster);
  return out;
}

}  // namespace persona_commands_detail

using namespace persona_commands_detail;

CommandResult handle_command(AgentApp& app, ListExperts) {
  return blocking_command(app, [&app] { return ExpertMethods(app.expert_methods).list_experts(); });
}

// The command is moved into the function because the handler returns an awaitable, and its own
// parameter does not last until the work is done.
CommandResult handle_command(AgentApp& app, GetExpert command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return ExpertMethods(app.expert_methods).get_expert(command.id);
  });
}

CommandResult handle_command(AgentApp& app, SaveExpert command) {
  // The return type is spelled out because the branches return a method's result, an unexpected
  // error and a plain object, from which no single type could be deduced.
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    if (!command.ws_root) return ExpertMethods(app.expert_methods).save_expert(command.profile);
    const std::string id = command.profile.id;
    if (auto saved = ws_scope_save_expert(app_ws_scope_services(app), *command.ws_root, command.profile);
        !saved)
      return std::unexpected(std::move(saved.error()));
    Json out = Json::object();
    out["saved"] = id;
    out["ws"] = *command.ws_root;
    return out;
  });
}

CommandResult handle_command(AgentApp& app, RemoveExpert command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    if (!command.ws_root) return ExpertMethods(app.expert_methods).remove_expert(command.id);
    // On success the call's value is handed to the client under "skills".
    auto skills = ws_scope_remove_expert(app_ws_scope_services(app), *command.ws_root, command.id);
    if (!skills) return std::unexpected(std::move(skills.error()));
    Json out = Json::object();
    out["removed"] = command.id;
    out["skills"] = std::move(*skills);
    return out;
  });
}

CommandResult handle_command(AgentApp& app, DuplicateExpert command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return ExpertMethods(app.expert_methods).duplicate_expert(command.id);
  });
}

// An error from the check fails this command, whereas team_readiness passes over it for a member.
CommandResult handle_command(AgentApp& app, ExpertReadiness command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return connector_status_for_personas(readiness_services(app), command.id);
  });
}

CommandResult handle_command(AgentApp& app, ExportExpert command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return ExpertMethods(app.expert_methods).export_expert(command.id);
  });
}

// The bundle is neither copied nor moved: the function refers to the caller's command, which must
// therefore stay alive until the returned result has been awaited.
CommandResult handle_command(AgentApp& app, ImportExpert&& command) {
  return blocking_command(app, [&app, &command] {
    return ExpertMethods(app.expert_methods).import_expert(command.bundle, command.overwrite);
  });
}

CommandResult handle_command(AgentApp& app, ListTeams) {
  return blocking_command(app, [&app] { return TeamMethods(app.team_methods).list_teams(); });
}

CommandResult handle_command(AgentApp& app, GetTeam command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    // The view refers to the command held by the function itself, so it stays valid for the whole
    // call.
    return TeamMethods(app.team_methods).get_team(command.id, view_of(command.ws_root));
  });
}

CommandResult handle_command(AgentApp& app, RemoveTeam command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return TeamMethods(app.team_methods).remove_team(command.id, view_of(command.ws_root));
  });
}

CommandResult handle_command(AgentApp& app, DuplicateTeam command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return TeamMethods(app.team_methods).duplicate_team(command.id, view_of(command.ws_root));
  });
}

CommandResult handle_command(AgentApp& app, TeamReadiness command) {
  return blocking_command(app, [&app, command = std::move(command)] { return team_readiness(app, command); });
}

CommandResult handle_command(AgentApp& app, ExportTeam command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return TeamMethods(app.team_methods).export_team(command.id);
  });
}

// As for ImportExpert, the caller's command must outlive the awaited work.
CommandResult handle_command(AgentApp& app, ImportTeam&& command) {
  return blocking_command(app, [&app, &command] {
    return TeamMethods(app.team_methods).import_team(command.bundle, command.overwrite);
  });
}

}  // namespace agent::app::protocol
