/*
 * Serves the model's two skill tools from the skills hub. Each `call` coroutine hands straight
 * over to a plain function, load_skill or save_skill, which checks the JSON arguments, asks the
 * hub and builds a JSON reply; a failed check or a refusal by the hub comes back as a json_error.
 * Loading has two paths: the normal one returns the body of an effective skill, the raw one reads
 * SKILL.md again from disk and lists the files beside it. SaveSkillTool also runs argument checks
 * ahead of approval, through the same helpers that save_skill uses.
 */
#include "agent/app/skills/skill_tools.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/tools/fs_tools.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace skill_tools_detail {

constexpr std::string_view kLoadNote = "正文中出现的相对路径（scripts/、references/ 等）均相对 base_dir。";
// The 64KB in this text and in the marker of raw_text is typed by hand; change both together with
// kRawSkillTextBytes.
constexpr std::string_view kRawNote =
    "text 为 SKILL.md 原文（含 frontmatter，超 64KB 截断）。落盘修改：用户技能根技能用 "
    "save_skill(update)；~/.agents 用 save_skill(create) 写同名进数据根覆盖；工作空间级用 fs_write "
    "直改原文件。";
constexpr std::string_view kSaveNote = "已落盘并广播，技能即刻生效（斜杠菜单/设置页/下一轮提示词段）。";

// Only the first root of the context counts as the workspace; without roots the hub is asked with
// no workspace at all.
std::optional<std::filesystem::path> first_root(const ToolContext& ctx) {
  if (ctx.roots.empty()) return std::nullopt;
  return ctx.roots.front();
}

// Arguments that are no object, a missing key and a value of another type all give the empty text,
// so a caller that must tell these cases apart needs its own check, as body_arg does.
std::string text_arg(const Json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A read failure is returned as text in place of the content, so the raw reply still carries the
// skill's directory, source and file list.
std::string raw_text(const std::filesystem::path& file) {
  auto text = agent::read_text_file(file);
  if (!text) return "（SKILL.md 读取失败：" + text.error() + "）";
  if (text->size() <= kRawSkillTextBytes) return std::move(*text);
  // The cut must not split a UTF-8 character. While the first dropped byte is a continuation byte
  // (10xxxxxx) the cut moves back, at most three times, as a character has at most four bytes.
  // With a three-byte character at offsets 65535 to 65537, byte 65536 is a continuation, so the
  // cut becomes 65535 and the whole character is dropped. The index is in range because the size
  // exceeds the limit here.
  std::size_t cut = kRawSkillTextBytes;
  for (int back = 0; back < 3 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80; ++back) --cut;
  text->resize(cut);
  return std::move(*text) + "…（原文超 64KB 已截断）";
}

// Lists the regular files directly in the directory, links to files included, without descending
// into subdirectories. The order is the one the file system gives, and a directory that cannot be
// opened yields an empty array.
Json file_list(const std::filesystem::path& dir) {
  Json files = Json::array();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return files;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Errors of a single entry have their own code, apart from the iterator's `ec`: a file that
    // vanishes or cannot be examined is skipped and the listing goes on.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    files.push_back(Json{{"name", base::lossy_path_text(it->path().filename())},
                         {"size", static_cast<std::uint64_t>(size)}});
  }
  return files;
}

// The skill's text, or the refusal of a call without one.
std::expected<const std::string*, ToolOutput> body_arg(const Json& args) {
  const auto body = args.is_object() ? args.find("body") : args.end();
  if (body == args.end() || !body->is_string())
    return std::unexpected(json_error("save_skill: 缺 body 参数"));
  // Points into `args` to spare a copy of the body, so the result must not outlive the arguments.
  return &body->get_ref<const std::string&>();
}

}  // namespace skill_tools_detail

ToolSpec LoadSkillTool::spec() const {
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = Json{
      {"name", {{"type", "string"}, {"description", "技能名（斜杠名）"}}},
      {"raw", {{"type", "boolean"}, {"description", "true=返回原文+文件清单（编辑底稿）；缺省=只返回正文"}}}};
  params["required"] = Json::array({"name"});
  ToolTraits traits;
  traits.read_only = true;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new(
              "load_skill",
              "按名称加载技能。缺省返回【已启用】技能的正文与基准目录（未启用/无效/不存在会报错；可用清单"
              "见系统提示词【可用技能】段）。raw=true 返回 SKILL.md 原文（含 frontmatter）与目录文件清单，"
              "用于编辑场景取底稿——可读停用/无效/被覆盖的技能。"),
          std::move(params)),
      std::move(traits));
}

boost::asio::awaitable<ToolCallResult> LoadSkillTool::call(Json args, const ToolContext& ctx) {
  co_return load_skill(*hub_, args, ctx);
}

ToolOutput load_skill(const SkillsHub& hub, const Json& args, const ToolContext& ctx) {
  namespace skd = skill_tools_detail;
  const auto name_it = args.is_object() ? args.find("name") : args.end();
  if (name_it == args.end() || !name_it->is_string()) return json_error("缺 name 参数");
  const std::string name = name_it->get<std::string>();
  const auto raw_it = args.find("raw");
  // Only a JSON true selects raw mode; the string "true" or the number 1 falls back to the normal
  // path. The lookup of `raw` needs no object test, since arguments that are no object were
  // refused above.
  const bool raw = raw_it != args.end() && raw_it->is_boolean() && raw_it->get<bool>();
  const auto ws_root = skd::first_root(ctx);
  if (!raw) {
    const auto entry = hub.skill_body_for_call(name, ws_root, ctx.session_id);
    if (!entry)
      return json_error("技能「" + name + "」未启用、无效或不存在；可用技能见系统提示词【可用技能】段");
    Json out = Json::object();
    out["text"] = std::string(base::trim_unicode_space(entry->skill.body));
    out["name"] = entry->skill.name;
    out["base_dir"] = base::lossy_path_text(entry->skill.dir);
    out["source"] = skill_source_text(entry->source);
    out["note"] = skd::kLoadNote;
    return ToolOutput{std::move(out), true};
  }
  // Unlike the normal path, find_skill ignores the switch and validity, so a skill that is off or
  // badly named can be opened for editing. The session's expert is passed so that its own skills
  // are searched first, as in the normal path.
  const auto entry = hub.find_skill(name, ws_root, hub.session_expert(ctx.session_id));
  if (!entry) return json_error("技能「" + name + "」不存在（raw 可读停用/无效/被覆盖技能，但目标须存在）");
  Json out = Json::object();
  out["raw"] = true;
  out["name"] = entry->skill.name;
  out["source"] = skill_source_text(entry->source);
  out["base_dir"] = base::lossy_path_text(entry->skill.dir);
  out["text"] = skd::raw_text(entry->skill.dir / "SKILL.md");
  out["files"] = skd::file_list(entry->skill.dir);
  out["note"] = skd::kRawNote;
  // Present only for a skill with an unusable name or a repeated one, and tells the model what
  // keeps it out of effect.
  if (entry->skill.invalid) out["invalid"] = *entry->skill.invalid;
  return ToolOutput{std::move(out), true};
}

ToolSpec SaveSkillTool::spec() const {
  Json props = Json::object();
  props["action"] = Json{
      {"type", "string"}, {"enum", {"create", "update"}}, {"description", "create=新建；update=覆盖改既有"}};
  props["name"] =
      Json{{"type", "string"}, {"description", "技能名（=目录名=斜杠名）：仅小写字母/数字/_/-，≤64"}};
  props["description"] =
      Json{{"type", "string"}, {"description", "frontmatter 描述：什么场景 + 做什么，措辞主动（单行）"}};
  props["body"] = Json{{"type", "string"}, {"description", "技能正文（不含 frontmatter，工具负责拼装）"}};
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  // `description` is not required: text_arg turns a missing one into the empty text.
  params["required"] = Json::array({"action", "name", "body"});
  ToolTraits traits;
  traits.capability = "fs:write";
  traits.approval = ApprovalMode::OnRequest;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new(
              "save_skill",
              "把整理好的技能成稿写入用户技能根：action=create 新建（同名拒绝）、action=update "
              "覆盖既有技能（须已在用户技能根）。落盘即广播生效——斜杠菜单、设置页、下一轮提示词段立即可见。"),
          std::move(params)),
      std::move(traits));
}

boost::asio::awaitable<ToolCallResult> SaveSkillTool::call(Json args, const ToolContext&) {
  co_return save_skill(*hub_, args);
}

// Gives replacement arguments for the approval when the ones received differ from what save_skill
// will use. {"description": 5} is saved as an empty description, so the key is dropped from the
// copy; a missing or string description needs no replacement and answers nothing.
std::optional<Json> SaveSkillTool::approval_arguments(const Json& args, const ToolContext& ctx) const {
  (void)ctx;
  // A description of another type is saved as the empty text.
  const auto it = args.is_object() ? args.find("description") : args.end();
  if (it == args.end() || it->is_string()) return std::nullopt;
  Json used = args;
  used.erase("description");
  return used;
}

boost::asio::awaitable<std::optional<ToolOutput>> SaveSkillTool::refusal_before_approval(const Json& args,
                                                                                         const ToolContext&) {
  namespace skd = skill_tools_detail;
  // The body is checked before action and name, the same order as in save_skill, which repeats its
  // check because it can also be called directly.
  if (auto body = skd::body_arg(args); !body) co_return std::move(body.error());
  if (auto refused = user_skill_write_refusal(skd::text_arg(args, "action"), skd::text_arg(args, "name")))
    co_return json_error("save_skill: " + *refused);
  co_return std::nullopt;
}

ToolOutput save_skill(SkillsHub& hub, const Json& args) {
  namespace skd = skill_tools_detail;
  const auto body = skd::body_arg(args);
  if (!body) return body.error();
  const auto dir = hub.write_user_skill(skd::text_arg(args, "action"), skd::text_arg(args, "name"),
                                        skd::text_arg(args, "description"), **body);
  if (!dir) return json_error("save_skill: " + dir.error());
  Json out = Json::object();
  out["path"] = base::lossy_path_text(*dir / "SKILL.md");
  out["note"] = skd::kSaveNote;
  return ToolOutput{std::move(out), true};
}

}  // namespace agent::app
