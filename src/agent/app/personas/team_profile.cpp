#include "agent/app/personas/team_profile.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "agent/app/core/tool_selection_json.hpp"
#include "base/json_enum.hpp"

namespace agent::app {

namespace json = base::json;

namespace team_member {

const json::RecordSpec& json_spec(std::type_identity<Member::Inline>) {
  using M = Member::Inline;
  static const json::RecordSpec spec = json::record<M>("Inline",
                                                       {
                                                           json::field("id", &M::id),
                                                           json::field("name", &M::name),
                                                           json::field("title", &M::title),
                                                           json::field("prompt", &M::prompt),
                                                           json::field("tools", &M::tools),
                                                           json::field("model", &M::model),
                                                       })
                                           .no_array_form();
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<Member::ExpertRef>) {
  using M = Member::ExpertRef;
  static const json::RecordSpec spec = json::record<M>("ExpertRef",
                                                       {
                                                           json::field("id", &M::id),
                                                           json::field("expert", &M::expert),
                                                           json::field("name", &M::name),
                                                           json::field("title", &M::title),
                                                           json::field("brief", &M::brief).defaulted(),
                                                       })
                                           .no_array_form();
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<Member::AgentRef>) {
  using M = Member::AgentRef;
  static const json::RecordSpec spec = json::record<M>("AgentRef",
                                                       {
                                                           json::field("id", &M::id),
                                                           json::field("agent", &M::agent),
                                                           json::field("name", &M::name),
                                                           json::field("title", &M::title),
                                                           json::field("brief", &M::brief).defaulted(),
                                                       })
                                           .no_array_form();
  return spec;
}

// A role's tools as package authors write them ({"all":true}, {"allow":[…]}, {"deny":[…]}) in the
// stored form the record reads; nothing when they are stored already, absent, not an object or read
// as neither (the record's reading then says why).
std::optional<Json> stored_tools(const Json& member) {
  if (!member.is_object()) return std::nullopt;
  const auto tools = member.find("tools");
  if (tools == member.end() || !tools->is_object() || json::decode_value<ToolSelection>(*tools))
    return std::nullopt;
  auto selection = tool_selection_from_json(*tools);
  if (!selection) return std::nullopt;
  return json::to_value(*selection);
}

// The member with its tools in the stored form, or nothing when it reads as it is.
std::optional<Json> with_stored_tools(const Json& member) {
  std::optional<Json> tools = stored_tools(member);
  if (!tools) return std::nullopt;
  Json out = member;
  out["tools"] = std::move(*tools);
  return out;
}

}  // namespace team_member

const json::UntaggedEnumSpec& json_spec(std::type_identity<Member>) {
  static const json::UntaggedEnumSpec spec = json::untagged_enum<Member>("Member");
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<TeamLeader>) {
  static const json::RecordSpec spec =
      json::record<TeamLeader>("TeamLeader", {
                                                 json::field("name", &TeamLeader::name),
                                                 json::field("title", &TeamLeader::title),
                                                 json::field("model", &TeamLeader::model),
                                                 json::field("prompt", &TeamLeader::prompt),
                                             });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<TeamProfile>) {
  using P = TeamProfile;
  static const json::RecordSpec spec =
      json::record<P>("TeamProfile", {
                                         json::field("id", &P::id),
                                         json::field("name", &P::name),
                                         json::field("avatar", &P::avatar).defaulted(),
                                         json::field("description", &P::description).defaulted(),
                                         json::field("tags", &P::tags).defaulted(),
                                         json::field("author", &P::author).defaulted(),
                                         json::field("version", &P::version).defaulted(),
                                         json::field("disclaimer", &P::disclaimer).defaulted(),
                                         json::field("leader", &P::leader),
                                         json::field("members", &P::members),
                                         json::field("welcome_prompts", &P::welcome_prompts).defaulted(),
                                         json::field("max_members", &P::max_members).defaulted().usize(),
                                     });
  return spec;
}

base::JsonResult<Member> decode_member_value(const Json& value) {
  if (std::optional<Json> stored = team_member::with_stored_tools(value))
    return json::decode_value<Member>(*stored);
  return json::decode_value<Member>(value);
}

Json serialize_member_value(const Member& member) { return json::to_value(member); }

base::JsonResult<TeamLeader> decode_team_leader_value(const Json& value) {
  return json::decode_value<TeamLeader>(value);
}

base::JsonResult<TeamProfile> decode_team_profile_value(const Json& value) {
  const auto members = value.is_object() ? value.find("members") : value.end();
  if (!value.is_object() || members == value.end() || !members->is_array())
    return json::decode_value<TeamProfile>(value);
  // Only a profile whose members' tools are written otherwise is copied.
  std::optional<Json> copy;
  for (std::size_t i = 0; i < members->size(); ++i) {
    std::optional<Json> tools = team_member::stored_tools((*members)[i]);
    if (!tools) continue;
    if (!copy) copy = value;
    (*copy)["members"][i]["tools"] = std::move(*tools);
  }
  return json::decode_value<TeamProfile>(copy ? *copy : value);
}

const std::string& member_id(const Member& member) {
  return std::visit([](const auto& m) -> const std::string& { return m.id; }, member);
}

const std::string& member_name(const Member& member) {
  return std::visit([](const auto& m) -> const std::string& { return m.name; }, member);
}

const std::string& member_title(const Member& member) {
  return std::visit([](const auto& m) -> const std::string& { return m.title; }, member);
}

std::string team_member_label(const Member& member) {
  return member_name(member) + " · " + member_title(member);
}

Json serialize_team_profile(const TeamProfile& profile) { return json::to_value(profile); }

Json serialize_team_view(const TeamView& view) {
  Json out = serialize_team_profile(view.profile);
  out["source"] = view.source;
  if (view.invalid) out["invalid"] = *view.invalid;
  Json roster = Json::array();
  for (const auto& item : view.roster) roster.push_back(item);
  out["roster"] = std::move(roster);
  return out;
}

}  // namespace agent::app
