/*
 * Lets a model create or update a user-level team through a tool call that needs approval.
 * team_to_save does the central work: it lays the arguments over a stored or a new profile and
 * validates the result without writing anything. The early refusal, the approval card and the save
 * each run it afresh, so each sees the disk as it is at that moment. save() then rebuilds the card
 * and compares it with the approved one before it writes, so a team that changed in between is not
 * overwritten on an outdated approval.
 */
#include "agent/app/personas/team_save_tool.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/personas/expert_save_tool.hpp"
#include "agent/app/personas/team_bundle.hpp"
#include "agent/tools/tool_args.hpp"
#include "base/utf8.hpp"

namespace agent::app::team_save_tool_detail {

constexpr std::string_view kDefaultAuthor = "我";
constexpr std::string_view kDefaultVersion = "1.0.0";
constexpr std::string_view kSavedNote = "已落盘并即时生效。召唤：＋ 菜单 → 专家团。";

// The schema asks for all three texts, but validate_team_profile insists only on a name and a
// prompt, so a blank title is accepted.
Json leader_property() {
  Json out = schema_property("object",
                             "主理人：name=名字、title=头衔、prompt=团队章程（怎么调度成员、汇总谁的结论）");
  Json props = Json::object();
  for (const char* key : {"name", "title", "prompt"}) props[key] = schema_type("string");
  out["properties"] = std::move(props);
  out["required"] = Json::array({"name", "title", "prompt"});
  return out;
}

Json members_property() {
  Json mode = schema_type("string");
  mode["enum"] = Json::array({"inline", "expert", "agent"});
  Json props = Json::object();
  props["mode"] = std::move(mode);
  props["id"] = schema_property("string", "成员标识（可省）");
  props["name"] = schema_type("string");
  props["title"] = schema_type("string");
  props["prompt"] = schema_property("string", "inline 必填");
  props["expert"] = schema_property("string", "expert 必填：被引用专家 id");
  props["agent"] = schema_property("string", "agent 必填：被引用子智能体名");
  props["brief"] = schema_property("string", "团内职责说明（引用形态可填）");
  Json item = schema_property(
      "object",
      "三选一：{mode:\"inline\",name,title,prompt} 自定义角色 / {mode:\"expert\",expert,name,title,brief} "
      "引用专家 / {mode:\"agent\",agent,name,title,brief} 引用子智能体");
  item["properties"] = std::move(props);
  // Only `mode` is required here, because the other keys depend on its value. Their descriptions
  // tell the model which ones a mode needs, and team_to_save refuses entries that member_from_json
  // cannot convert.
  item["required"] = Json::array({"mode"});
  Json out = schema_property("array", "成员 1-8 名；成员 id 可省（自动按序生成）");
  out["items"] = std::move(item);
  return out;
}

Json parameters() {
  Json action = schema_type("string");
  action["enum"] = Json::array({"create", "update"});
  // team_to_save keeps both promises made here: it refuses a create whose id is already stored,
  // and starts an update from the stored profile.
  action["description"] = "create=新建（同名拒绝）；update=覆盖改既有自定义专家团（未提供的键保留原值）";
  Json props = Json::object();
  props["action"] = std::move(action);
  props["id"] = schema_property("string", "团队标识：小写字母开头，仅小写字母/数字/-/_，≤48 字符");
  props["name"] = schema_property("string", "团队显示名（如「电商增长团」）");
  props["description"] = schema_property("string", "一句话：这支团队擅长什么、给谁用");
  props["leader"] = leader_property();
  props["members"] = members_property();
  props["disclaimer"] = schema_property("string", "免责声明（可空）");
  props["version"] =
      schema_property("string", "档案版本（如 1.1.0）。缺省=保留原版本；仅用户明确要求升版时才填");
  props["author"] = schema_property("string", "作者名。缺省=保留原作者");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"action", "id", "name", "leader", "members"});
  return schema;
}

// Replaces `target` with the trimmed member when it is a string.
void apply_text(const Json& object, std::string_view key, std::string& target) {
  // A string that is present but blank still replaces the target: an empty description clears the
  // stored one, while an empty name is refused later by validation. An absent key leaves the
  // target alone.
  if (const std::string* text = text_arg(object, key)) target = std::string(base::trim_unicode_space(*text));
}

}  // namespace agent::app::team_save_tool_detail

namespace agent::app {

ToolSpec SaveTeamTool::spec() const {
  // A saved team is the persona of every later session under it: approved as a saved skill is.
  ToolTraits traits;
  traits.capability = "fs:write";
  traits.approval = ApprovalMode::OnRequest;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new(
              "save_team",
              "把访谈成稿的专家团档案落盘。落盘即生效——专家团列表与召唤立即可用。成员优先引用既有专家（"
              "expert=专家 "
              "id）或内置/本机子智能体（agent=子智能体名），没有合适引用再用 inline "
              "自定义角色；引用名只填当前实际存在的（不确定就先问用户）。"),
          team_save_tool_detail::parameters()),
      std::move(traits));
}

boost::asio::awaitable<ToolCallResult> SaveTeamTool::call(Json args, const ToolContext& ctx) {
  // There is no suspension point here, so the file work runs to its end on the thread that resumes
  // the coroutine.
  co_return save(args, ctx.approved_arguments);
}

// Builds the arguments shown for approval from the merged profile rather than the raw call, so an
// update also shows the values it keeps. save() compares this object with a fresh one, so the
// result must depend only on the arguments and the stored team.
Json SaveTeamTool::card_arguments(const Json& args, const TeamProfile& profile) const {
  const std::string* action = text_arg(args, "action");
  Json out = Json::object();
  out["action"] = action != nullptr ? *action : std::string("create");
  out["id"] = profile.id;
  out["name"] = profile.name;
  out["description"] = profile.description;
  // Taken from the serialized profile so that the leader has the same keys as in the stored form,
  // with an absent model as null.
  out["leader"] = serialize_team_profile(profile).at("leader");
  Json members = Json::array();
  for (const Member& member : profile.members) members.push_back(serialize_member_value(member));
  out["members"] = std::move(members);
  out["disclaimer"] = profile.disclaimer;
  out["version"] = profile.version;
  out["author"] = profile.author;
  // An update's action text also carries the opening of the charter being replaced and a mark made
  // from the whole stored profile. This tells the user what will be lost and ties the approval to
  // the team as it was on disk.
  if (action != nullptr && *action == "update") {
    if (auto stored = team_bundle_profile(*registry_, profile.id); stored && *stored)
      out["action"] = *action + "：将替换现有专家团「" + profile.id + "」（原主理人章程开头：" +
                      replaced_text_head((*stored)->leader.prompt) + "）" +
                      stored_profile_mark(serialize_team_profile(**stored));
  }
  return out;
}

std::optional<Json> SaveTeamTool::approval_arguments(const Json& args, const ToolContext&) const {
  auto read = team_to_save(args);
  // Arguments that would be refused give no card; the reason is reported by
  // refusal_before_approval and by save().
  if (!read) return std::nullopt;
  return card_arguments(args, *read);
}

std::expected<TeamProfile, ToolOutput> SaveTeamTool::team_to_save(const Json& args) const {
  using namespace team_save_tool_detail;
  const std::string* action = text_arg(args, "action");
  // Any other action, or none at all, follows the create path.
  const bool update = action != nullptr && *action == "update";
  std::string id;
  apply_text(args, "id", id);

  TeamProfile profile;
  profile.id = id;
  if (update) {
    auto stored = team_bundle_profile(*registry_, id);
    if (!stored) return std::unexpected(json_error("档案读取失败：" + app_error_display(stored.error())));
    if (!*stored) return std::unexpected(json_error("团队「" + id + "」不存在；新建用 action=create"));
    // Starting from the stored profile keeps what the tool has no argument for, such as the
    // avatar, tags, welcome prompts, member limit and the leader's model.
    profile = std::move(**stored);
  } else if (auto stored = team_bundle_profile(*registry_, id); stored && *stored) {
    // The schema promises the model that create refuses a stored id; overwriting would lose the team.
    return std::unexpected(json_error("团队「" + id + "」已存在；修改用 action=update"));
  }

  apply_text(args, "name", profile.name);
  apply_text(args, "description", profile.description);
  // The leader is merged text by text, so an update that sends only a new prompt keeps the stored
  // name and title.
  if (const Json* leader = member_arg(args, "leader")) {
    apply_text(*leader, "name", profile.leader.name);
    apply_text(*leader, "title", profile.leader.title);
    apply_text(*leader, "prompt", profile.leader.prompt);
  }
  // Members are replaced as a whole list, never merged one by one. If the argument is missing or
  // not an array, the present list stays, which for a create is empty and therefore refused by
  // validation.
  if (const Json* members = member_arg(args, "members"); members != nullptr && members->is_array()) {
    std::vector<Member> converted;
    std::size_t invalid = 0;
    for (std::size_t i = 0; i < members->size(); ++i) {
      if (auto member = member_from_json(members->at(i), i))
        converted.push_back(std::move(*member));
      else
        ++invalid;
    }
    // One bad entry refuses the whole call, so no team is saved with members silently missing.
    // Counting them all first lets the message give the total: two bad entries out of five report
    // "2 个成员写法无效".
    if (invalid > 0)
      return std::unexpected(json_error(
          std::to_string(invalid) +
          " 个成员写法无效：mode 必填，inline 要 name/title/prompt，expert 要 expert，agent 要 agent"));
    profile.members = std::move(converted);
  }
  apply_text(args, "disclaimer", profile.disclaimer);
  // The defaults are set before the author and version arguments are applied, so given values win.
  // An update skips them and keeps the stored ones.
  if (!update) {
    profile.author = kDefaultAuthor;
    profile.version = kDefaultVersion;
  }
  apply_text(args, "author", profile.author);
  apply_text(args, "version", profile.version);
  // Set again because an update replaced the whole profile with the stored one; the id that was
  // asked for decides where the team is written.
  profile.id = id;

  // The writer judges the profile again; a profile it would refuse is refused here with its words.
  if (auto refused = validate_team_profile(profile))
    return std::unexpected(json_error(
        "团队档案未保存：" + app_error_display(AppError{AppErrorKind::BadRequest, std::move(*refused)})));
  return profile;
}

boost::asio::awaitable<std::optional<ToolOutput>> SaveTeamTool::refusal_before_approval(const Json& args,
                                                                                        const ToolContext&) {
  co_return refusal_of(team_to_save(args));
}

ToolOutput SaveTeamTool::save(const Json& args, const std::optional<Json>& approved) const {
  using namespace team_save_tool_detail;
  auto read = team_to_save(args);
  if (!read) return std::move(read.error());
  // The comparison is skipped when the call carries no approved arguments. Otherwise a difference
  // between the approved card and the one built now, in the merged profile or in the stored team's
  // mark, stops the save.
  if (approved && !same_card_arguments(*approved, card_arguments(args, *read)))
    return json_error("专家团「" + read->id + "」在你确认之后有了变化，未保存；请重新查看后再保存");
  const TeamProfile& profile = *read;
  // Writing is the last step that can fail, so the success answer below is built only once the
  // bundle has been written.
  if (auto written = write_team_bundle(*registry_, std::nullopt, profile); !written)
    return json_error("团队档案未保存：" + app_error_display(written.error()));

  Json out = Json::object();
  out["saved"] = profile.id;
  out["name"] = profile.name;
  out["members"] = profile.members.size();
  out["version"] = profile.version;
  out["note"] = kSavedNote;
  return ToolOutput{std::move(out), true};
}

}  // namespace agent::app
