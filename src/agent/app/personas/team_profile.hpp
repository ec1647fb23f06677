// The stored description of an expert team: its leader and its roster of members, each an inline
// role, a reference to an expert or a reference to a sub-agent. Decoding checks shapes and types
// only; the teams registry checks identifiers, counts and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/core/records.hpp"
#include "base/json_error.hpp"

namespace agent::app {

inline constexpr std::uint64_t kDefaultTeamMaxMembers = 8;

// The three shapes of a roster entry; no key names the shape.
namespace team_member {
struct Inline {
  std::string id;
  std::string name;
  std::string title;
  std::string prompt;
  ToolSelection tools;
  std::optional<std::string> model;
  bool operator==(const Inline&) const = default;
};
struct ExpertRef {
  std::string id;
  std::string expert;
  std::string name;
  std::string title;
  std::string brief;
  bool operator==(const ExpertRef&) const = default;
};
struct AgentRef {
  std::string id;
  std::string agent;
  std::string name;
  std::string title;
  std::string brief;
  bool operator==(const AgentRef&) const = default;
};

// Objects only (no array form).
const base::json::RecordSpec& json_spec(std::type_identity<Inline>);
const base::json::RecordSpec& json_spec(std::type_identity<ExpertRef>);
const base::json::RecordSpec& json_spec(std::type_identity<AgentRef>);
}  // namespace team_member

// An object only, recognised as Inline, else ExpertRef, else AgentRef: the first shape whose
// required keys are all present with values of the right types. Written with its shape's keys in
// order, every key present (an Inline's absent model as null).
struct Member : std::variant<team_member::Inline, team_member::ExpertRef, team_member::AgentRef> {
  using Inline = team_member::Inline;
  using ExpertRef = team_member::ExpertRef;
  using AgentRef = team_member::AgentRef;
  using variant::variant;
};

// {"name","title","model","prompt"} or the array of all four; `model` may be null or absent.
struct TeamLeader {
  std::string name;
  std::string title;
  std::optional<std::string> model;
  std::string prompt;  // the charter
  bool operator==(const TeamLeader&) const = default;
};

// Twelve keys in this order; `id`, `name`, `leader` and `members` are required. The array form needs
// the first ten.
struct TeamProfile {
  std::string id;
  std::string name;
  std::string avatar;
  std::string description;
  std::vector<std::string> tags;
  std::string author;
  std::string version;
  std::string disclaimer;
  TeamLeader leader;
  std::vector<Member> members;
  std::vector<std::string> welcome_prompts;
  std::uint64_t max_members = kDefaultTeamMaxMembers;
  bool operator==(const TeamProfile&) const = default;
};

const base::json::UntaggedEnumSpec& json_spec(std::type_identity<Member>);
const base::json::RecordSpec& json_spec(std::type_identity<TeamLeader>);
const base::json::RecordSpec& json_spec(std::type_identity<TeamProfile>);

// Fails with "data did not match any variant of untagged enum Member" when no shape fits.
base::JsonResult<Member> decode_member_value(const Json& value);
Json serialize_member_value(const Member& member);

base::JsonResult<TeamLeader> decode_team_leader_value(const Json& value);
base::JsonResult<TeamProfile> decode_team_profile_value(const Json& value);

// The id, name and title every member shape has.
const std::string& member_id(const Member& member);
const std::string& member_name(const Member& member);
const std::string& member_title(const Member& member);

// "<name> · <title>" (a middle dot between two spaces), also when either is empty.
std::string team_member_label(const Member& member);

// All twelve keys in order, empty texts and lists included; the leader's absent model as null.
Json serialize_team_profile(const TeamProfile& profile);

// A team as listed: the profile (a placeholder holding only the directory name as id when the
// directory could not be read), where it was read from, and why it cannot be used.
struct TeamView {
  TeamProfile profile;
  std::string source;  // "local" for a team directory on this machine
  std::optional<std::string> invalid;
  std::vector<Json> roster;  // filled by the single-team requests; empty from disk
  bool operator==(const TeamView&) const = default;
};

// The twelve profile keys, then "source", "invalid" only when set, then "roster".
Json serialize_team_view(const TeamView& view);

}  // namespace agent::app
