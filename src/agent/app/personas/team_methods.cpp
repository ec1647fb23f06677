#include "agent/app/personas/team_methods.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/personas/team_bundle.hpp"
#include "agent/app/personas/team_package.hpp"
#include "agent/app/personas/team_runtime.hpp"

namespace agent::app::team_methods_detail {

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

AppError team_not_found(std::string_view id) {
  return AppError{AppErrorKind::NotFound, "团队 '" + std::string(id) + "'"};
}

const std::string& member_brief(const Member& member) {
  static const std::string kNone;
  if (const auto* e = std::get_if<Member::ExpertRef>(&member)) return e->brief;
  if (const auto* a = std::get_if<Member::AgentRef>(&member)) return a->brief;
  return kNone;
}

std::string member_source(const Member& member) {
  if (std::holds_alternative<Member::Inline>(member)) return "inline";
  if (std::holds_alternative<Member::ExpertRef>(member)) return "expert";
  return std::get<Member::AgentRef>(member).agent;
}

}  // namespace agent::app::team_methods_detail

namespace agent::app {

AppResult<const TeamRegistry*> TeamMethods::team_registry_or_err() const {
  if (!services_.teams) return std::unexpected(team_methods_detail::bad_request("专家团注册表未启用"));
  return services_.teams.get();
}

void TeamMethods::refresh() const {
  team_registry_refresh(services_.teams.get(), services_.experts.get(), services_.agents.get());
}

AppResult<std::optional<RegisteredWorkspaceRoot>> TeamMethods::scope_of(
    std::optional<std::string_view> ws_root) const {
  using namespace team_methods_detail;
  if (!ws_root) return std::optional<RegisteredWorkspaceRoot>();
  if (!services_.resolve_workspace) return std::unexpected(bad_request("工作空间不可用"));
  auto resolved = services_.resolve_workspace(*ws_root);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!*resolved) return std::unexpected(bad_request("目标位置不是已登记的工作空间"));
  std::string canonical =
      services_.canonical_root ? services_.canonical_root(**resolved) : (*resolved)->string();
  return std::optional<RegisteredWorkspaceRoot>(
      RegisteredWorkspaceRoot{std::move(canonical), std::move(**resolved)});
}

TeamRosterView TeamMethods::team_roster_view(const TeamProfile& team,
                                             const std::optional<RegisteredWorkspaceRoot>& workspace) const {
  using namespace team_methods_detail;
  TeamRosterView view;
  const auto kept = resolve_team_members(services_.experts.get(), services_.agents.get(), team, workspace);
  std::vector<std::string> kept_ids;
  for (const auto& resolved : kept) {
    const Member& member = resolved.member;
    kept_ids.push_back(member_id(member));
    Json entry = Json::object();
    entry["id"] = member_id(member);
    entry["display"] = team_member_label(member);
    entry["type"] = member_agent_name(team.id, member_id(member));
    entry["source"] = member_source(member);
    entry["brief"] = member_brief(member);
    if (resolved.expert) {
      entry["expert_id"] = resolved.expert->id;
      entry["expert_name"] = resolved.expert->name;
    }
    view.roster.push_back(std::move(entry));
  }
  for (const auto& member : team.members)
    if (std::ranges::find(kept_ids, member_id(member)) == kept_ids.end())
      view.absent.push_back(team_member_label(member));
  return view;
}

Json TeamMethods::entry_json(TeamEntry entry) const {
  if (!entry.view.invalid) {
    TeamRosterView roster = team_roster_view(entry.view.profile, entry.workspace);
    entry.view.roster = std::move(roster.roster);
    if (!roster.absent.empty()) {
      Json absent = Json::object();
      absent["absent"] = roster.absent;
      entry.view.roster.push_back(std::move(absent));
    }
  }
  Json out = serialize_team_view(entry.view);
  if (entry.workspace) out["ws"] = entry.workspace->canonical;
  if (services_.market_install_info) {
    if (auto market = services_.market_install_info("expert", entry.view.profile.id)) out["market"] = *market;
  }
  return out;
}

AppResult<Json> TeamMethods::list_teams() const {
  auto teams = team_registry_or_err();
  if (!teams) return std::unexpected(std::move(teams.error()));
  Json list = Json::array();
  for (auto& entry : list_teams_all_roots(**teams)) list.push_back(entry_json(std::move(entry)));
  // A workspace's team shadows the user's of the same id in that workspace's sessions: marked on
  // both rows as for experts (`shadowed_by` the workspaces' roots, `shadows` "user").
  for (Json& user_row : list) {
    if (user_row.contains("ws")) continue;
    for (Json& ws_row : list) {
      if (!ws_row.contains("ws") || ws_row["id"] != user_row["id"]) continue;
      ws_row["shadows"] = "user";
      if (!user_row.contains("shadowed_by")) user_row["shadowed_by"] = Json::array();
      user_row["shadowed_by"].push_back(ws_row["ws"]);
    }
  }
  Json out = Json::object();
  out["teams"] = std::move(list);
  return out;
}

AppResult<Json> TeamMethods::get_team(std::string_view id, std::optional<std::string_view> ws_root) const {
  auto teams = team_registry_or_err();
  if (!teams) return std::unexpected(std::move(teams.error()));
  auto scope = scope_of(ws_root);
  if (!scope) return std::unexpected(std::move(scope.error()));
  std::optional<std::string> canonical;
  if (*scope) canonical = (*scope)->canonical;
  auto entry = find_team_entry(list_teams_all_roots(**teams), id, canonical);
  if (!entry) return std::unexpected(team_methods_detail::team_not_found(id));
  return entry_json(std::move(*entry));
}

AppResult<Json> TeamMethods::remove_team(std::string_view id, std::optional<std::string_view> ws_root) const {
  auto scope = scope_of(ws_root);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto teams = team_registry_or_err();
  if (!teams) return std::unexpected(std::move(teams.error()));
  std::optional<std::filesystem::path> root;
  if (*scope) root = (*scope)->root;
  if (auto removed = remove_team_dir(**teams, root, id); !removed)
    return std::unexpected(std::move(removed.error()));
  refresh();
  Json out = Json::object();
  out["deleted"] = id;
  return out;
}

AppResult<Json> TeamMethods::duplicate_team(std::string_view id,
                                            std::optional<std::string_view> ws_root) const {
  auto teams = team_registry_or_err();
  if (!teams) return std::unexpected(std::move(teams.error()));
  auto scope = scope_of(ws_root);
  if (!scope) return std::unexpected(std::move(scope.error()));
  std::optional<std::filesystem::path> root;
  if (*scope) root = (*scope)->root;
  const auto lookup = [&](std::string_view candidate) {
    return root ? read_team_bundle(**teams, *root, candidate) : team_bundle_profile(**teams, candidate);
  };
  auto source = lookup(id);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return std::unexpected(team_methods_detail::team_not_found(id));

  std::string candidate = std::string(id) + "-copy";
  while (true) {
    auto taken = lookup(candidate);
    if (!taken || !*taken) break;
    candidate += "-";
  }
  TeamProfile copy = std::move(**source);
  copy.id = candidate;
  copy.name += "（副本）";
  copy.leader.model.reset();
  if (auto written = write_team_bundle(**teams, root, copy); !written)
    return std::unexpected(std::move(written.error()));
  refresh();
  Json out = Json::object();
  out["saved"] = candidate;
  return out;
}

AppResult<Json> TeamMethods::export_team(std::string_view id) const {
  using namespace team_methods_detail;
  auto teams = team_registry_or_err();
  if (!teams) return std::unexpected(std::move(teams.error()));
  if (!services_.experts) return std::unexpected(bad_request("专家注册表未启用"));
  if (!services_.agents) return std::unexpected(bad_request("子智能体注册表未启用"));
  return export_team_bundle(**teams, id, *services_.experts, *services_.agents);
}

AppResult<Json> TeamMethods::import_team(const Json& bundle, bool overwrite) const {
  auto teams = team_registry_or_err();
  if (!teams) return std::unexpected(std::move(teams.error()));
  if (!services_.experts) return std::unexpected(team_methods_detail::bad_request("专家注册表未启用"));
  auto imported = import_team_bundle(**teams, bundle, *services_.experts, overwrite);
  if (!imported) return std::unexpected(std::move(imported.error()));
  refresh();
  Json out = Json::object();
  out["imported"] = imported->id;
  out["notes"] = imported->notes;
  return out;
}

}  // namespace agent::app
