// The workbench's team requests: list and read teams with their resolved rosters, remove, duplicate
// under a free copy id, export and import. The registry and the bundle code do the file work; these
// choose the scope (user level, or a registered workspace named by `ws_root`), build the rosters and
// rebuild the runtime team after each successful change. Each answers the reply's data or an
// AppError. They block and hold no lock of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/team_registry.hpp"

namespace agent::app {

class AgentRegistry;

// What the team requests use of the rest of the application; every member may be empty.
struct TeamServices {
  std::shared_ptr<TeamRegistry> teams;
  std::shared_ptr<ExpertRegistry> experts;
  std::shared_ptr<AgentRegistry> agents;
  // The registered workspace a request's `ws_root` names: none for a blank one, BadRequest
  // "目标位置不是已登记的工作空间" for a path that names none. Empty: there is no workspace registry.
  std::function<AppResult<std::optional<std::filesystem::path>>(std::string_view ws_root)> resolve_workspace;
  // The canonical text of a workspace root.
  std::function<std::string(const std::filesystem::path&)> canonical_root;
  // The market from which the item ("expert", id) was installed; empty without a market.
  std::function<std::optional<std::string>(std::string_view type, std::string_view id)> market_install_info;
};

// The members of a team that can run, as the workbench shows them, and the labels of the others.
struct TeamRosterView {
  std::vector<Json> roster;  // {"id","display","type","source","brief"[,"expert_id","expert_name"]}
  std::vector<std::string> absent;
};

class TeamMethods {
 public:
  explicit TeamMethods(TeamServices services) : services_(std::move(services)) {}

  // {"teams": [workspace teams, then user-level teams, each with its roster, "ws" and "market"]}.
  AppResult<Json> list_teams() const;
  // The team of that id in the scope (no fall-back to the user level), with its roster.
  AppResult<Json> get_team(std::string_view id, std::optional<std::string_view> ws_root) const;
  // {"deleted": id}.
  AppResult<Json> remove_team(std::string_view id, std::optional<std::string_view> ws_root) const;
  // {"saved": the copy's id}: "<id>-copy", then "-" appended while taken; named "<name>（副本）",
  // without the leader's model.
  AppResult<Json> duplicate_team(std::string_view id, std::optional<std::string_view> ws_root) const;
  // The team's package.
  AppResult<Json> export_team(std::string_view id) const;
  // {"imported": id, "notes": [...]}.
  AppResult<Json> import_team(const Json& bundle, bool overwrite) const;

  // The registry, or bad_request "专家团注册表未启用".
  AppResult<const TeamRegistry*> team_registry_or_err() const;
  TeamRosterView team_roster_view(const TeamProfile& team,
                                  const std::optional<RegisteredWorkspaceRoot>& workspace) const;
  // None for the user level; the registered workspace (with its canonical text) `ws_root` names:
  // bad_request "工作空间不可用" without a workspace registry, "目标位置不是已登记的工作空间" for a
  // blank or unregistered root.
  AppResult<std::optional<RegisteredWorkspaceRoot>> scope_of(std::optional<std::string_view> ws_root) const;

 private:
  Json entry_json(TeamEntry entry) const;
  void refresh() const;

  TeamServices services_;
};

}  // namespace agent::app
