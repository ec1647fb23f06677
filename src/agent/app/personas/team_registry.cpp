/*
 * Lists, reads, checks and deletes team bundles kept as directories at user level and under
 * workspaces. Reading or removing one team tests the id first, and only then joins it to a teams
 * directory and touches the disk. Reads go through parse_team_dir and then validate_team_profile;
 * a listing keeps a failure as text in the view, while a single read turns it into an error. The
 * workspace roots are the state that can change while the registry is in use, so they are guarded
 * by a lock and handed out as a copy.
 */
#include "agent/app/personas/team_registry.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "agent/app/personas/bundle_files.hpp"
#include "agent/app/personas/team_bundle.hpp"
#include "base/utf8.hpp"

namespace agent::app::team_registry_detail {

constexpr std::string_view kLocalSource = "local";
// The message in validate_team_profile spells this number out, so both change together. A cap
// below kDefaultTeamMaxMembers would refuse profiles that keep the default limit.
constexpr std::uint64_t kTeamMemberCap = 8;

AppError invalid_team_id(std::string_view id) {
  return AppError{AppErrorKind::BadRequest, "团队 id「" + std::string(id) + "」非法"};
}

AppError team_not_found(std::string_view id) {
  return AppError{AppErrorKind::NotFound, "团队 '" + std::string(id) + "'"};
}

// Uses the overload that reports through an error code instead of throwing; a path that is missing
// or cannot be examined counts as no directory.
bool is_team_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

// Reads and validates `<teams_dir>/<id>`; agent_error "团队档案「<id>」无效：<why>" when it cannot be used.
AppResult<std::optional<TeamProfile>> checked_team(const std::filesystem::path& teams_dir,
                                                   std::string_view id) {
  // A parse failure and a broken rule both end up in `refused`, so callers see one kind of error
  // for either. A success always holds a profile; the optional is there to match the callers that
  // return this result directly.
  auto profile = parse_team_dir(teams_dir, id);
  std::optional<std::string> refused;
  if (!profile)
    refused = std::move(profile.error());
  else
    refused = validate_team_profile(*profile);
  if (refused)
    return std::unexpected(
        AppError{AppErrorKind::Agent, "团队档案「" + std::string(id) + "」无效：" + std::move(*refused)});
  return std::optional<TeamProfile>(std::move(*profile));
}

}  // namespace agent::app::team_registry_detail

namespace agent::app {

void TeamRegistry::set_ws_roots(std::vector<RegisteredWorkspaceRoot> roots) {
  std::unique_lock lock(ws_roots_lock_);
  ws_roots_ = std::move(roots);
}

std::vector<RegisteredWorkspaceRoot> TeamRegistry::ws_roots() const {
  std::shared_lock lock(ws_roots_lock_);
  // The copy is made while the shared lock is held, so a caller can walk the roots and read disks
  // without holding up set_ws_roots.
  return ws_roots_;
}

std::optional<std::string> validate_team_profile(const TeamProfile& profile) {
  using namespace team_registry_detail;
  if (!is_valid_expert_id(profile.id)) return "团队 id「" + profile.id + "」无效（规则同专家 id）";
  if (blank(profile.name)) return std::string("团队名称不能为空");
  if (blank(profile.leader.name) || blank(profile.leader.prompt))
    return std::string("主理人名字与章程不能为空");
  if (profile.members.empty()) return std::string("至少一名成员");
  if (profile.max_members > kTeamMemberCap) return std::string("成员上限封顶 8");
  // A limit of 0 passes the cap test but fails here, because at least one member is known to exist
  // by now. Five members under a limit of 4 give "成员数 5 超过上限 4".
  if (profile.members.size() > profile.max_members)
    return "成员数 " + std::to_string(profile.members.size()) + " 超过上限 " +
           std::to_string(profile.max_members);
  std::set<std::string, std::less<>> seen;
  for (const auto& member : profile.members) {
    const std::string& id = member_id(member);
    if (!is_valid_expert_id(id)) return "成员 id「" + id + "」无效（规则同专家 id）";
    // insert reports false when the id is already in the set, so the second of two equal ids is
    // the one refused. Ids must be unique because member_agent_name builds the sub-agent's name
    // from them.
    if (!seen.insert(id).second) return "成员 id「" + id + "」重复";
    // Tests only that the reference has some text; whether the expert or sub-agent exists is not
    // checked here.
    if (const auto* e = std::get_if<Member::ExpertRef>(&member); e != nullptr && blank(e->expert))
      return "成员「" + id + "」的 expert 引用为空";
    if (const auto* a = std::get_if<Member::AgentRef>(&member); a != nullptr && blank(a->agent))
      return "成员「" + id + "」的 agent 引用为空";
  }
  return std::nullopt;
}

std::filesystem::path workspace_teams_dir(const std::filesystem::path& workspace_root) {
  return workspace_root / ".agents" / "teams";
}

void set_team_ws_roots(TeamRegistry& registry, std::vector<RegisteredWorkspaceRoot> roots) {
  registry.set_ws_roots(std::move(roots));
}

std::vector<TeamView> load_local_teams(const std::filesystem::path& teams_dir) {
  using namespace team_registry_detail;
  std::vector<TeamView> views;
  for (auto& name : sorted_subdir_names(teams_dir)) {
    TeamView view;
    view.source = std::string(kLocalSource);
    auto profile = parse_team_dir(teams_dir, name);
    if (profile) {
      view.profile = std::move(*profile);
      view.invalid = validate_team_profile(view.profile);
    } else {
      // The name is moved only now, after parse_team_dir has used it. It gives the unreadable team
      // an id under which it can still be listed and found.
      view.profile.id = std::move(name);
      view.invalid = std::move(profile.error());
    }
    views.push_back(std::move(view));
  }
  return views;
}

std::vector<TeamEntry> list_teams_all_roots(const TeamRegistry& registry) {
  std::vector<TeamEntry> entries;
  // ws_roots() returns a copy that lives for the whole loop, so the lock is already released while
  // the directories are read.
  for (const auto& root : registry.ws_roots()) {
    for (auto& view : load_local_teams(workspace_teams_dir(root.root)))
      entries.push_back(TeamEntry{root, std::move(view)});
  }
  // Teams with the same id under different roots stay separate entries; nothing is merged or
  // dropped.
  for (auto& view : load_local_teams(registry.root()))
    entries.push_back(TeamEntry{std::nullopt, std::move(view)});
  return entries;
}

AppResult<std::optional<TeamProfile>> team_bundle_profile(const TeamRegistry& registry, std::string_view id) {
  using namespace team_registry_detail;
  if (!is_valid_expert_id(id)) return std::unexpected(invalid_team_id(id));
  // A missing directory is a success with no profile, which lets callers tell "no such team" from
  // a team that exists but cannot be used.
  if (!is_team_dir(registry.root() / std::string(id))) return std::optional<TeamProfile>();
  return checked_team(registry.root(), id);
}

AppResult<std::optional<TeamProfile>> read_team_bundle(const TeamRegistry& registry,
                                                       const std::filesystem::path& workspace_root,
                                                       std::string_view id) {
  using namespace team_registry_detail;
  if (!is_valid_expert_id(id)) return std::unexpected(invalid_team_id(id));
  const auto teams_dir = workspace_teams_dir(workspace_root);
  if (is_team_dir(teams_dir / std::string(id))) return checked_team(teams_dir, id);
  return team_bundle_profile(registry, id);
}

AppResult<void> remove_team_dir(const TeamRegistry& registry,
                                const std::optional<std::filesystem::path>& workspace_root,
                                std::string_view id) {
  using namespace team_registry_detail;
  if (!is_valid_expert_id(id)) return std::unexpected(invalid_team_id(id));
  // The profile is not parsed on this path, so a bundle too damaged to read can still be removed.
  const auto dir =
      (workspace_root ? workspace_teams_dir(*workspace_root) : registry.root()) / std::string(id);
  return remove_bundle_dir(dir, team_not_found(id));
}

std::optional<TeamEntry> find_team_entry(const std::vector<TeamEntry>& entries, std::string_view id,
                                         const std::optional<std::string>& canonical_root) {
  for (const auto& entry : entries) {
    if (entry.view.profile.id != id) continue;
    // The conditional applies to the whole `&&` expression: with a root given, the entry needs a
    // workspace, tested before it is dereferenced, and an equal canonical text.
    const bool matches = canonical_root ? entry.workspace && entry.workspace->canonical == *canonical_root
                                        : !entry.workspace.has_value();
    if (matches) return entry;
  }
  return std::nullopt;
}

}  // namespace agent::app
