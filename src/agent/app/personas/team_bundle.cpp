/*
 * Converts teams between TeamProfile and a bundle directory made of a manifest, a meta part and
 * one charter per person, and reads single members from JSON arguments. Writing validates the
 * profile, gives the leader and each member a distinct file stem, renders their charters and hands
 * everything to write_bundle_dir. Parsing goes the other way: the manifest names the leader and
 * the member charters, and the fields set in each charter decide which kind of member it becomes.
 * Both directions share the charter helpers, so a field added to one side needs its counterpart in
 * the other.
 */
#include "agent/app/personas/team_bundle.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "agent/app/personas/bundle_files.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "agent/tools/tool_args.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace agent::app::team_bundle_detail {

constexpr std::string_view kTeamType = "team";
constexpr std::string_view kDefaultLeaderTitle = "主理人";

// A missing key or a value that is not a string counts as a mismatch; `contains` has to come first
// because `at` throws for an absent key.
bool manifest_text_is(const Json& manifest, std::string_view key, std::string_view expected) {
  return manifest.is_object() && manifest.contains(key) && manifest.at(key).is_string() &&
         manifest.at(key).get_ref<const std::string&>() == expected;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// The profile data's `max_members` when it is a non-negative integer, else 8.
std::uint64_t max_members_of(const Json& data) {
  if (!data.is_object() || !data.contains("max_members")) return kDefaultTeamMaxMembers;
  const Json& value = data.at("max_members");
  // The JSON library keeps signed and unsigned integers apart, so both forms are accepted. 12
  // gives 12 either way, while -1, 2.5 or "12" gives the default.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return kDefaultTeamMaxMembers;
}

ToolSelection charter_tools(const CharterFile& file) {
  // The flag is tested before the list, so an empty deny list stays a deny list; without the flag
  // an empty list means All.
  if (file.deny_tools) return ToolSelection{ToolSelection::Deny{file.tools}};
  if (!file.tools.empty()) return ToolSelection{ToolSelection::Allow{file.tools}};
  return ToolSelection{ToolSelection::All{}};
}

Member member_of_charter(CharterFile file) {
  // A charter that names both an expert and an agent becomes an expert reference. References keep
  // the brief and ignore the charter's prompt, tools and model; only inline members use those.
  if (auto expert = non_empty(file.expert))
    return Member::ExpertRef{std::move(file.id), std::move(*expert), std::move(file.name),
                             std::move(file.title), std::move(file.brief)};
  if (auto agent = non_empty(file.agent))
    return Member::AgentRef{std::move(file.id), std::move(*agent), std::move(file.name),
                            std::move(file.title), std::move(file.brief)};
  ToolSelection tools = charter_tools(file);
  return Member::Inline{std::move(file.id),     std::move(file.name), std::move(file.title),
                        std::move(file.prompt), std::move(tools),     non_empty(file.model)};
}

CharterFile charter_of_member(const Member& member) {
  CharterFile out;
  out.id = member_id(member);
  out.name = member_name(member);
  out.title = member_title(member);
  // A selection of All writes neither names nor the flag, which charter_tools reads back as All.
  if (const auto* m = std::get_if<Member::Inline>(&member)) {
    if (const auto* allow = std::get_if<ToolSelection::Allow>(&m->tools)) out.tools = allow->names;
    if (const auto* deny = std::get_if<ToolSelection::Deny>(&m->tools)) {
      out.tools = deny->names;
      out.deny_tools = true;
    }
    out.model = m->model;
    out.prompt = m->prompt;
  } else if (const auto* e = std::get_if<Member::ExpertRef>(&member)) {
    out.brief = e->brief;
    out.expert = e->expert;
  } else if (const auto* a = std::get_if<Member::AgentRef>(&member)) {
    out.brief = a->brief;
    out.agent = a->agent;
  }
  return out;
}

// Holds what parse_team_dir reads back from the manifest's "profile"; name, description, author
// and version travel in the meta part instead.
Json team_profile_data(const TeamProfile& profile) {
  Json out = Json::object();
  out["avatar"] = profile.avatar;
  out["tags"] = profile.tags;
  out["disclaimer"] = profile.disclaimer;
  out["welcome_prompts"] = profile.welcome_prompts;
  out["max_members"] = profile.max_members;
  return out;
}

// The first of `stem`, `stem-2`, `stem-3`, ... that is not taken; it is then taken.
std::string free_stem(std::string stem, std::set<std::string>& taken) {
  // `insert` reports whether the name was new, so testing and reserving are one step. With "a" and
  // "a-2" taken, the stem "a" becomes "a-3".
  if (taken.insert(stem).second) return stem;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = stem + "-" + std::to_string(n);
    if (taken.insert(candidate).second) return candidate;
  }
}

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

std::string trimmed_or_empty(const Json& object, std::string_view key) {
  const std::string* text = text_arg(object, key);
  return text != nullptr ? trimmed(*text) : std::string();
}

}  // namespace agent::app::team_bundle_detail

namespace agent::app {

std::expected<TeamProfile, std::string> parse_team_dir(const std::filesystem::path& teams_dir,
                                                       std::string_view id) {
  using namespace team_bundle_detail;
  const std::filesystem::path dir = teams_dir / std::string(id);
  auto manifest = read_expert_manifest(dir);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!manifest_text_is(*manifest, "format", kBundleFormat) ||
      !manifest_text_is(*manifest, "type", kTeamType))
    return std::unexpected(std::string("不是专家团包清单（format/type 不符）"));
  auto meta = read_bundle_meta(dir);
  if (!meta) return std::unexpected(std::move(meta.error()));
  // A named local, so that `data` can refer to it until the function ends; a manifest without a
  // profile object then reads as one with no fields.
  const Json empty = Json::object();
  const Json& data =
      manifest->contains("profile") && manifest->at("profile").is_object() ? manifest->at("profile") : empty;
  const std::string leader_stem = json_str_or_empty(*manifest, "leader");
  if (leader_stem.empty()) return std::unexpected(std::string("包清单缺主理人引用"));
  const std::vector<std::string> agents = json_str_list(*manifest, "agents");
  auto leader_file = read_bundle_agent(dir, leader_stem);
  if (!leader_file) return std::unexpected(std::move(leader_file.error()));

  TeamProfile out;
  out.id = std::string(id);
  out.name = json_str_or_empty(*meta, "display_name");
  if (out.name.empty()) out.name = json_str_or_empty(*meta, "name");
  // A leader without a name takes the team's, so `out.name` must be settled before this line.
  out.leader.name = leader_file->name.empty() ? out.name : leader_file->name;
  out.leader.title = leader_file->title.empty() ? std::string(kDefaultLeaderTitle) : leader_file->title;
  out.leader.prompt = std::move(leader_file->prompt);
  out.leader.model = non_empty(leader_file->model);
  for (const auto& reference : agents) {
    const std::string stem = bundle_file_stem(reference);
    // The leader's charter may be listed among the agents, as write_team_bundle includes its stem;
    // without this skip the leader would also become a member.
    if (stem == leader_stem) continue;
    auto file = read_bundle_agent(dir, stem);
    // One unreadable charter fails the whole team instead of leaving a member out.
    if (!file) return std::unexpected(std::move(file.error()));
    // Every member needs an id, and the file's stem stands in when the charter gives none.
    if (file->id.empty()) file->id = stem;
    out.members.push_back(member_of_charter(std::move(*file)));
  }
  out.avatar = json_str_or_empty(data, "avatar");
  if (out.avatar.empty()) out.avatar = json_str_or_empty(*meta, "icon");
  out.description = json_str_or_empty(*meta, "description");
  out.author = json_str_or_empty(*meta, "author");
  out.version = json_str_or_empty(*meta, "version");
  out.tags = json_str_list(data, "tags");
  out.welcome_prompts = json_str_list(data, "welcome_prompts");
  out.disclaimer = json_str_or_empty(data, "disclaimer");
  out.max_members = max_members_of(data);
  return out;
}

std::vector<std::string> member_file_names(const std::vector<std::string>& member_ids,
                                           std::string_view leader_stem) {
  using namespace team_bundle_detail;
  // The leader's stem is reserved first, so a member whose id maps to "t-lead" in a team led by
  // "t-lead" gets "t-lead-2.md" and does not overwrite the leader's charter.
  std::set<std::string> taken{std::string(leader_stem)};
  std::vector<std::string> names;
  names.reserve(member_ids.size());
  for (const auto& id : member_ids) names.push_back(free_stem(expert_skill_dir_name(id), taken) + ".md");
  return names;
}

AppResult<void> write_team_bundle(const TeamRegistry& registry,
                                  const std::optional<std::filesystem::path>& workspace_root,
                                  const TeamProfile& profile) {
  using namespace team_bundle_detail;
  // Validation comes before anything else because `profile.id` becomes part of the directory path;
  // a refused profile writes nothing.
  if (auto refused = validate_team_profile(profile))
    return std::unexpected(AppError{AppErrorKind::BadRequest, std::move(*refused)});
  const std::filesystem::path dir =
      (workspace_root ? workspace_teams_dir(*workspace_root) : registry.root()) / profile.id;

  const std::string leader_stem = expert_skill_dir_name(profile.id + "-lead");
  // The leader comes first and the members follow in profile order, the order in which
  // parse_team_dir rebuilds them from the manifest's list.
  std::vector<std::string> stems{leader_stem};
  CharterFile leader;
  leader.id = leader_stem;
  leader.name = profile.leader.name;
  leader.title = profile.leader.title;
  leader.model = profile.leader.model;
  leader.prompt = profile.leader.prompt;
  std::vector<BundleCharterText> charters{{leader_stem, render_charter_file(leader)}};
  std::vector<std::string> ids;
  for (const auto& member : profile.members) ids.push_back(member_id(member));
  const std::vector<std::string> files = member_file_names(ids, leader_stem);
  // `files` was built from the member ids in the same order, so index i means the same member in
  // both.
  for (std::size_t i = 0; i < profile.members.size(); ++i) {
    std::string stem = bundle_file_stem(files[i]);
    stems.push_back(stem);
    charters.push_back({std::move(stem), render_charter_file(charter_of_member(profile.members[i]))});
  }

  const Json meta =
      bundle_meta_value(BundleHeader{profile.id, profile.version, profile.name, profile.description,
                                     profile.avatar, profile.author, profile.tags});
  Json manifest = bundle_manifest_value(kTeamType, team_profile_data(profile), stems);
  // parse_team_dir refuses a manifest without this key.
  manifest["leader"] = leader_stem;
  manifest["experts"] = Json::array();
  return write_bundle_dir(dir, meta, manifest, charters);
}

std::optional<Member> member_from_json(const Json& value, std::size_t position) {
  using namespace team_bundle_detail;
  const std::string* mode = text_arg(value, "mode");
  if (mode == nullptr) return std::nullopt;
  std::string id = trimmed_or_empty(value, "id");
  if (*mode == "inline") {
    const std::string* name = text_arg(value, "name");
    const std::string* prompt = text_arg(value, "prompt");
    if (name == nullptr || prompt == nullptr) return std::nullopt;
    // `position` counts from zero, so the first member without an id becomes "m1".
    if (id.empty()) id = "m" + std::to_string(position + 1);
    ToolSelection tools{ToolSelection::All{}};
    if (const Json* given = member_arg(value, "tools")) {
      // The selection stays All unless the call gives tools that decode.
      if (auto decoded = base::json::decode_value<ToolSelection>(*given)) tools = std::move(*decoded);
    }
    // The model is left unset: an inline member read from these arguments cannot name one.
    return Member::Inline{std::move(id),    trimmed(*name),   trimmed_or_empty(value, "title"),
                          trimmed(*prompt), std::move(tools), std::nullopt};
  }
  if (*mode == "expert" || *mode == "agent") {
    // The mode word is also the key of the target: {"mode": "expert", "expert": "writer"} refers
    // to the expert "writer".
    const std::string* target = text_arg(value, *mode);
    if (target == nullptr) return std::nullopt;
    std::string reference = trimmed(*target);
    // Without an id the member takes the reference's text, copied here before `reference` is moved
    // into the result.
    if (id.empty()) id = reference;
    std::string name = trimmed_or_empty(value, "name");
    std::string title = trimmed_or_empty(value, "title");
    std::string brief = trimmed_or_empty(value, "brief");
    if (*mode == "expert")
      return Member::ExpertRef{std::move(id), std::move(reference), std::move(name), std::move(title),
                               std::move(brief)};
    return Member::AgentRef{std::move(id), std::move(reference), std::move(name), std::move(title),
                            std::move(brief)};
  }
  return std::nullopt;
}

}  // namespace agent::app
