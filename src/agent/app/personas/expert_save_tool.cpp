/*
 * Lets a model save an expert at user level after the user has approved a card showing what will
 * be stored. The early refusal, the card and the save itself all start from expert_to_save, so
 * they apply the same trimming, defaults and checks. save runs that step afresh, rebuilds the card
 * and compares it with the approved one before writing. No result is carried from one step to the
 * next, which is why the card has to reveal changes in the stored profile.
 */
#include "agent/app/personas/expert_save_tool.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/personas/expert_bundle.hpp"
#include "agent/core/text_measure.hpp"
#include "agent/tools/tool_args.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "crypto/sha256.hpp"

namespace agent::app::expert_save_tool_detail {

// Starting values for author and version; an update replaces them with the stored ones, and an
// explicit argument overrides either.
constexpr std::string_view kDefaultAuthor = "我";
constexpr std::string_view kDefaultVersion = "1.0.0";
constexpr std::size_t kReplacedHeadChars = 80;

Json parameters() {
  Json action = Json::object();
  action["type"] = "string";
  action["enum"] = Json::array({"create", "update"});
  action["description"] = "create=新建（同名拒绝）；update=覆盖改既有自定义专家";
  Json props = Json::object();
  props["action"] = std::move(action);
  props["id"] = schema_property("string", "专家标识：小写字母开头，仅小写字母/数字/-/_，≤48 字符");
  props["name"] = schema_property("string", "显示名（如「白酒行业分析师」）");
  props["description"] = schema_property("string", "一句话：这个专家干什么、给谁用");
  props["prompt"] = schema_property("string", "人设提示词：你是谁、怎么干、交付什么（不用复述工具清单）");
  props["tags"] = schema_array(schema_type("string"), "领域标签（0-3 个）");
  props["skills"] = schema_array(schema_type("string"), "挂载技能名（斜杠名，可空）");
  props["connectors"] = schema_array(schema_type("string"), "依赖连接器名（mcp server 名，可空）");
  props["plugins"] =
      schema_array(schema_type("string"), "依赖插件名（已装插件名，可空；缺了不报错，召唤后显示缺口）");
  props["welcome_prompts"] = schema_array(schema_type("string"), "召唤后的示例输入 2-3 条");
  props["version"] =
      schema_property("string", "档案版本（如 1.1.0）。缺省=保留原版本；仅用户明确要求升版时才填");
  props["author"] = schema_property("string", "作者名。缺省=保留原作者");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  // `version` and `author` stay out of this list because their absence has a meaning: an update
  // then keeps the stored values.
  schema["required"] = Json::array({"action", "id", "name", "description", "prompt"});
  return schema;
}

// A missing text becomes an empty string; for `name` and `prompt` the profile check then refuses
// it as blank.
std::string trimmed_text(const Json& args, std::string_view name) {
  const std::string* text = text_arg(args, name);
  return text != nullptr ? std::string(base::trim_unicode_space(*text)) : std::string();
}

Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace agent::app::expert_save_tool_detail

namespace agent::app {

// Trimming comes first so that leading blanks do not use up the 80 characters. The sizes differ
// only if something was cut: 80 characters come back whole, 81 come back as the first 80 and "…".
std::string replaced_text_head(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  const std::string_view head = first_chars(trimmed, expert_save_tool_detail::kReplacedHeadChars);
  return std::string(head) + (head.size() < trimmed.size() ? "…" : "");
}

// A short fingerprint of the whole stored profile. The card quotes just the start of the old
// prompt, so without the mark a change to its tail, or to the tags, would go unnoticed. Twelve hex
// digits are the first 6 bytes of the SHA-256 digest.
std::string stored_profile_mark(const Json& stored) {
  // The replace handler keeps dump from throwing when a stored text holds invalid UTF-8.
  const std::string text = stored.dump(-1, ' ', false, Json::error_handler_t::replace);
  return "（现存档案标记 " + base::hex_encode(crypto::sha256(base::as_bytes(text))).substr(0, 12) + "）";
}

// Plain nlohmann::json keeps object keys sorted, so the order of keys does not count:
// {"a":1,"b":2} equals {"b":2,"a":1}. The order inside arrays still does, so rearranged tags make
// a different card.
bool same_card_arguments(const Json& shown, const Json& now) {
  return nlohmann::json(shown) == nlohmann::json(now);
}

ToolSpec SaveExpertTool::spec() const {
  // A saved expert is the persona of every later session under it: the user approves it as a
  // saved skill is approved.
  ToolTraits traits;
  traits.capability = "fs:write";
  traits.approval = ApprovalMode::OnRequest;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new("save_expert",
                        "把访谈成稿的专家档案落盘。落盘即生效——专家列表、＋菜单、召唤立即可用。skills/"
                        "connectors 只填当前实际存在的名字（不确定就先问用户，不要编造）。"),
          expert_save_tool_detail::parameters()),
      std::move(traits));
}

boost::asio::awaitable<ToolCallResult> SaveExpertTool::call(Json args, const ToolContext& ctx) {
  co_return save(args, ctx.approved_arguments);
}

// Filled from the profile that would be written, not from the raw arguments, so the user sees
// trimmed texts and the author and version that really apply. save compares against this same
// output, so it must depend only on the arguments and the stored profile; a time or a counter in
// it would make every approved save fail.
Json SaveExpertTool::card_arguments(const Json& args, const ExpertToSave& read) const {
  using namespace expert_save_tool_detail;
  const ExpertProfile& profile = read.profile;
  const std::string* action = text_arg(args, "action");
  Json out = Json::object();
  out["action"] = action != nullptr ? *action : std::string("create");
  out["id"] = profile.id;
  out["name"] = profile.name;
  out["description"] = profile.description;
  out["prompt"] = profile.prompt;
  out["tags"] = text_list(profile.tags);
  out["skills"] = text_list(profile.skills);
  out["connectors"] = text_list(profile.connectors);
  out["plugins"] = text_list(profile.plugins);
  out["welcome_prompts"] = text_list(profile.welcome_prompts);
  out["version"] = profile.version;
  out["author"] = profile.author;
  // What an update replaces is said with the action, first on the card, before a long prompt.
  if (read.replaced_prompt)
    out["action"] = out["action"].get<std::string>() + "：将替换现有专家「" + profile.id +
                    "」的提示词（原提示词开头：" + replaced_text_head(*read.replaced_prompt) + "）" +
                    read.replaced_mark;
  return out;
}

std::optional<Json> SaveExpertTool::approval_arguments(const Json& args, const ToolContext&) const {
  auto read = expert_to_save(args);
  // No card is made for a refused request; refusal_before_approval carries the reason.
  if (!read) return std::nullopt;
  return card_arguments(args, *read);
}

// Works out the profile to write, or the refusal to answer, without changing anything on disk.
// Values are layered: defaults, then the stored author and version for an update, then explicit
// arguments. With 1.2.0 stored, an update without `version` keeps 1.2.0, and one giving 1.3.0 gets
// 1.3.0.
std::expected<ExpertToSave, ToolOutput> SaveExpertTool::expert_to_save(const Json& args) const {
  using namespace expert_save_tool_detail;
  const std::string* action_text = text_arg(args, "action");
  const std::string action = action_text != nullptr ? *action_text : std::string("create");

  ExpertToSave out;
  ExpertProfile& profile = out.profile;
  profile.id = trimmed_text(args, "id");
  profile.name = trimmed_text(args, "name");
  profile.description = trimmed_text(args, "description");
  profile.prompt = trimmed_text(args, "prompt");
  profile.tags = trimmed_text_list_arg(args, "tags");
  profile.skills = trimmed_text_list_arg(args, "skills");
  profile.connectors = trimmed_text_list_arg(args, "connectors");
  profile.plugins = trimmed_text_list_arg(args, "plugins");
  profile.welcome_prompts = trimmed_text_list_arg(args, "welcome_prompts");
  profile.author = kDefaultAuthor;
  profile.version = kDefaultVersion;

  if (action == "update") {
    // A failed or empty lookup is passed over here because the lookup below reports both cases.
    if (auto stored = get_user_expert(*registry_, profile.id); stored && *stored) {
      profile.author = (*stored)->author;
      profile.version = (*stored)->version;
      out.kept_stored = true;
    }
  }
  // Has to follow the stored values, or an update would undo what the caller asked for.
  if (text_arg(args, "author") != nullptr) profile.author = trimmed_text(args, "author");
  if (text_arg(args, "version") != nullptr) profile.version = trimmed_text(args, "version");

  // Made for create as well, to detect an id already taken. An id that breaks the rule is refused
  // by this lookup, before the profile check is reached, and a stored bundle that cannot be read
  // blocks the save.
  auto stored = get_user_expert(*registry_, profile.id);
  if (!stored) return std::unexpected(json_error("档案读取失败：" + app_error_display(stored.error())));
  if (*stored && action == "create")
    return std::unexpected(json_error("已存在同名专家「" + profile.id + "」；要覆盖改用 action=update"));
  if (!*stored && action == "update")
    return std::unexpected(json_error("专家「" + profile.id + "」不存在；新建用 action=create"));
  if (*stored) {
    // Set only when something is being replaced; card_arguments uses its presence to decide
    // whether to add the warning.
    out.replaced_prompt = (*stored)->prompt;
    out.replaced_mark = stored_profile_mark(serialize_expert_profile(**stored));
  }
  // The writer judges the profile again; a profile it would refuse is refused here with its words.
  if (auto refused = validate_expert_profile(profile))
    return std::unexpected(json_error(
        "专家档案未保存：" + app_error_display(AppError{AppErrorKind::BadRequest, std::move(*refused)})));
  return out;
}

// Runs the same checks as the save, so a request that is already bound to fail can be answered
// without asking the user.
boost::asio::awaitable<std::optional<ToolOutput>> SaveExpertTool::refusal_before_approval(
    const Json& args, const ToolContext&) {
  co_return refusal_of(expert_to_save(args));
}

ToolOutput SaveExpertTool::save(const Json& args, const std::optional<Json>& approved) const {
  // Read again because the stored expert may have changed while the card was waiting.
  auto read = expert_to_save(args);
  if (!read) return std::move(read.error());
  // If the stored prompt was edited after approval, the mark in `action` differs and nothing is
  // written. Without approved arguments there is no card to compare, and the save goes on.
  if (approved && !same_card_arguments(*approved, card_arguments(args, *read)))
    return json_error("专家「" + read->profile.id + "」在你确认之后有了变化，未保存；请重新查看后再保存");
  // Refers into `read`, which must therefore stay alive and unmoved until the reply is built.
  const ExpertProfile& profile = read->profile;
  const bool kept_stored = read->kept_stored;

  if (auto saved = save_expert_bundle(*registry_, std::nullopt, profile); !saved)
    return json_error("专家档案未保存：" + app_error_display(saved.error()));

  Json out = Json::object();
  out["saved"] = profile.id;
  out["name"] = profile.name;
  out["version"] = profile.version;
  out["note"] =
      kept_stored ? "已落盘并即时生效（版本沿用原值；要升版在调用里显式给 version）。" : "已落盘并即时生效。";
  return ToolOutput{std::move(out), true};
}

}  // namespace agent::app
