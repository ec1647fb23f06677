// The teams of the agent application: bundle directories named after the team's id, kept at user
// level under `<data>/teams/<id>/` and in registered workspaces under `<workspace>/.agents/teams/<id>/`.
// Nothing is cached: every lookup, listing and removal goes to the file system, so a bundle edited or
// removed by hand is seen at the next call. Operations block; callers on the runtime reach them
// through a blocking worker.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_profile.hpp"

namespace agent::app {

// One per agent application, shared by its team requests, the save_team tool and the team runtime.
class TeamRegistry {
 public:
  // `root` is the user teams directory; it is created by the first write into it.
  explicit TeamRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  void set_ws_roots(std::vector<RegisteredWorkspaceRoot> roots);
  std::vector<RegisteredWorkspaceRoot> ws_roots() const;

 private:
  std::filesystem::path root_;
  mutable std::shared_mutex ws_roots_lock_;  // "teams ws roots lock": guards ws_roots_
  std::vector<RegisteredWorkspaceRoot> ws_roots_;
};

// A team as a listing finds it: the workspace it was found under (none at user level) and its view.
struct TeamEntry {
  std::optional<RegisteredWorkspaceRoot> workspace;
  TeamView view;
  bool operator==(const TeamEntry&) const = default;
};

// The first failed rule's message, or none: the team id rule, a blank name, a blank leader name or
// charter, no members, a limit over 8, more members than the limit, then per member its id rule, a
// repeated id and a blank reference.
std::optional<std::string> validate_team_profile(const TeamProfile& profile);

// `<workspace root>/.agents/teams`.
std::filesystem::path workspace_teams_dir(const std::filesystem::path& workspace_root);

// Replaces the registry's workspace roots as a whole (the teams step of the workspace scope).
void set_team_ws_roots(TeamRegistry& registry, std::vector<RegisteredWorkspaceRoot> roots);

// Every sub-directory of `teams_dir`, in byte order, as a view with source "local": a directory that
// cannot be read is listed with a placeholder profile and the reason; one whose profile fails
// validation keeps its profile and the validation message.
std::vector<TeamView> load_local_teams(const std::filesystem::path& teams_dir);

// The teams of every workspace root in the registry's order, then the user-level teams.
std::vector<TeamEntry> list_teams_all_roots(const TeamRegistry& registry);

// The user-level team `id`: none when `<root>/<id>` is not a directory; bad_request
// "团队 id「<id>」非法" for an id that breaks the rule; agent_error "团队档案「<id>」无效：<why>" for a
// bundle that cannot be read or fails validation.
AppResult<std::optional<TeamProfile>> team_bundle_profile(const TeamRegistry& registry, std::string_view id);

// The workspace's team `id` when the workspace has a directory of that name (even an unusable one,
// which fails), else the user-level team.
AppResult<std::optional<TeamProfile>> read_team_bundle(const TeamRegistry& registry,
                                                       const std::filesystem::path& workspace_root,
                                                       std::string_view id);

// Removes `<workspace>/.agents/teams/<id>` or `<root>/<id>` with everything in it: bad_request for an
// id that breaks the rule (the disk untouched), not_found "团队 '<id>'" for a missing directory,
// agent_error with the system's text otherwise.
AppResult<void> remove_team_dir(const TeamRegistry& registry,
                                const std::optional<std::filesystem::path>& workspace_root,
                                std::string_view id);

// The first entry with that id whose workspace matches: with `canonical_root`, an entry found under
// the workspace of that canonical text; without, a user-level entry.
std::optional<TeamEntry> find_team_entry(const std::vector<TeamEntry>& entries, std::string_view id,
                                         const std::optional<std::string>& canonical_root);

}  // namespace agent::app
