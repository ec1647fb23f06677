/*
 * Decides whether a market entry may be listed, with one check per entry type and small helpers
 * for the parts of a plug-in. Each check runs its tests in a fixed order and returns the first
 * failure's message, so later tests may rely on what earlier ones proved. The plug-in and expert
 * checks first find their manifest through the index reader's functions, then examine that copy.
 * Nothing is written or kept between calls.
 */
#include "agent/app/market/market_entry_checks.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "agent/app/connectors/connector_config_check.hpp"
#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/core/front_matter.hpp"
#include "agent/app/core/tool_selection_json.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/personas/bundle_files.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/mcp/mcp_config.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace agent::app::market_entry_checks_detail {

using base::Json;

// A value that is not text counts as blank, so callers need no type test of their own; text made
// up only of white space is blank too.
bool blank(const Json& value) {
  return !value.is_string() || base::trim_unicode_space(value.get_ref<const std::string&>()).empty();
}

// The "files" object when it has at least one member.
const Json* non_empty_files(const Json& payload) {
  // Absent, of another type and empty all give null, which callers report with one message. The
  // pointer refers into `payload` and is valid only as long as that is.
  const auto files = payload.find("files");
  if (files == payload.end() || !files->is_object() || files->empty()) return nullptr;
  return &*files;
}

// By the writers' own rule: an entry listed is one its install can write.
std::optional<std::string> check_file_keys(const Json& files) {
  // The shared checker takes the whole list of keys, so they are gathered first; the file contents
  // play no part here.
  std::vector<std::string> keys;
  for (const auto& [key, value] : files.items()) keys.push_back(key);
  if (auto checked = check_entry_file_keys(keys); !checked) return checked.error();
  return std::nullopt;
}

// The last "/"-separated segment of a path (all of it without "/").
std::string_view last_segment(std::string_view path) {
  // `skills/pdf` gives `pdf`, `pdf` gives itself, and `skills/` gives an empty segment. The view
  // points into the caller's text.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The size test must come first: without it the subtraction would wrap for a short `text` and
// `substr` would throw.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Compares plain ASCII ranges, so the locale has no say. `code_helper2` passes; `2code`, `_x`,
// `Code` and the empty id fail.
bool snake_id(std::string_view id) {
  if (id.empty() || id.front() < 'a' || id.front() > 'z') return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Each item names a directory. For `skills/pdf`, the segment `pdf` must be a valid skill name and
// `files` must hold the exact key `skills/pdf/SKILL.md`.
std::optional<std::string> check_plugin_skills(const Json& skills, const Json& files) {
  for (const auto& item : skills) {
    if (!item.is_string()) return std::string("skills[] 项必须是字符串路径");
    const auto& path = item.get_ref<const std::string&>();
    if (!is_valid_skill_name(last_segment(path))) return "skills 路径「" + path + "」末段不合规";
    const std::string skill_file = path + "/SKILL.md";
    if (!files.contains(skill_file)) return "skills 路径「" + path + "」缺 " + skill_file + " 文件";
  }
  return std::nullopt;
}

// Here the item is itself a key of `files`, unlike a skill's directory. The suffix test is
// case-sensitive, so `run.MD` is refused.
std::optional<std::string> check_plugin_commands(const Json& commands, const Json& files) {
  for (const auto& item : commands) {
    if (!item.is_string()) return std::string("commands[] 项必须是字符串路径");
    const auto& path = item.get_ref<const std::string&>();
    if (!ends_with(path, ".md")) return "commands 路径「" + path + "」不是 .md 文件";
    if (!files.contains(path)) return "commands 路径「" + path + "」不在 files 中";
  }
  return std::nullopt;
}

// The member's key is the connector's name and follows the same rule as skill names; its value
// must pass the shared connector configuration check, whose reason is carried into the message.
std::optional<std::string> check_plugin_connectors(const Json& servers) {
  for (const auto& [key, value] : servers.items()) {
    if (!is_valid_skill_name(key)) return "mcpServers 名「" + key + "」不合规";
    auto spec = check_connector_config(value);
    if (!spec) return "连接器「" + key + "」配置非法：" + spec.error();
  }
  return std::nullopt;
}

// Ids need to be unique only within this one list, since `seen` starts empty at each call. The id
// is settled first because the later messages quote it.
std::optional<std::string> check_plugin_agents(const Json& agents) {
  std::set<std::string> seen;
  for (const auto& item : agents) {
    if (!item.is_object()) return std::string("agents[] 项必须是对象");
    const auto id_it = item.find("id");
    if (id_it == item.end() || !id_it->is_string()) return std::string("agents[] 项缺 id");
    const auto& id = id_it->get_ref<const std::string&>();
    if (!snake_id(id))
      return "agents id「" + id + "」不合规：须 snake_case（小写字母开头，仅小写字母/数字/下划线）";
    // `insert` reports false in `second` when the id is already there, so one call both tests and
    // records it.
    if (!seen.insert(id).second) return "agents id「" + id + "」在插件内重复";
    const auto title = item.find("title");
    if (title == item.end() || blank(*title)) return "agents「" + id + "」缺 title（非空字符串）";
    const auto tools = item.find("tools");
    // Leaving `tools` out is allowed, but once present it must decode, whatever its JSON type.
    if (tools != item.end()) {
      auto selection = tool_selection_from_json(*tools);
      if (!selection) return "agents「" + id + "」tools 非法：" + selection.error();
    }
    // A null `model` is accepted just like an absent one.
    const auto model = item.find("model");
    if (model != item.end() && !model->is_string() && !model->is_null()) {
      return "agents「" + id + "」model 必须是字符串";
    }
  }
  return std::nullopt;
}

// Settings are optional, so an absent `userConfig` passes, while one that is present must be an
// array; an explicit null is refused.
std::optional<std::string> check_user_config(const Json& manifest) {
  const auto config = manifest.find("userConfig");
  if (config == manifest.end()) return std::nullopt;
  if (!config->is_array()) return std::string("userConfig 必须是数组");
  for (const auto& item : *config) {
    if (!item.is_object()) return std::string("userConfig[] 项必须是对象");
    const auto key = item.find("key");
    if (key == item.end() || blank(*key)) return std::string("userConfig[] 项缺 key（非空字符串）");
    const auto type = item.find("type");
    // A setting whose `type` is absent or not text is accepted as it is; only a text `type` is
    // held to the three known words.
    if (type == item.end() || !type->is_string()) continue;
    const auto& word = type->get_ref<const std::string&>();
    if (word != "string" && word != "number" && word != "boolean") {
      return "userConfig「" + json_str_or_empty(item, "key") + "」type 非法：" + word +
             "（仅 string/number/boolean，敏感项加 sensitive=true）";
    }
  }
  return std::nullopt;
}

// A member of another type counts as empty, so a string under `skills` does not count as a
// declared component.
bool non_empty_array(const Json& manifest, std::string_view key) {
  const auto it = manifest.find(key);
  return it != manifest.end() && it->is_array() && !it->empty();
}

}  // namespace agent::app::market_entry_checks_detail

namespace agent::app {

// The name is tested before the payload is read, so a reserved name is refused whatever its files
// hold.
std::optional<std::string> check_skill_entry(std::string_view name, const base::Json& payload) {
  namespace d = market_entry_checks_detail;
  if (name == "create-skill" || name == "create-expert" || name == "create-team") {
    return "保留名 " + std::string(name);
  }
  const base::Json* files = d::non_empty_files(payload);
  if (!files) return std::string("缺少非空 inline files");
  const auto skill = files->find("SKILL.md");
  if (skill == files->end() || !skill->is_string()) return std::string("缺少 SKILL.md");
  if (auto bad = d::check_file_keys(*files)) return bad;
  const FrontMatter front = parse_md_frontmatter(skill->get_ref<const std::string&>());
  // A missing front-matter name and a different one get separate messages. The comparison is
  // exact, case included.
  if (!front.name) return std::string("SKILL.md 缺 frontmatter name");
  if (*front.name != name) {
    return "frontmatter name「" + *front.name + "」与条目 name「" + std::string(name) + "」不一致";
  }
  return std::nullopt;
}

std::optional<std::string> check_plugin_entry(std::string_view name, const base::Json& payload) {
  namespace d = market_entry_checks_detail;
  const base::Json* files = d::non_empty_files(payload);
  if (!files) return std::string("缺少非空 inline files");
  if (auto bad = d::check_file_keys(*files)) return bad;
  // The manifest is returned by value, so the iterators taken below point into this local copy and
  // not into `payload`.
  const auto manifest = plugin_payload_manifest(payload);
  if (!manifest) return std::string("缺 manifest（内联或 zel-plugin/.claude-plugin 清单文件）");
  const std::string manifest_name = json_str_or_empty(*manifest, "name");
  if (manifest_name != name) {
    return "manifest name「" + manifest_name + "」与条目 name「" + std::string(name) + "」不一致";
  }
  // A manifest read from a file can be any JSON value, whereas an inline one is known to be an
  // object. One that is not an object declares nothing and gets the same message as an empty one.
  if (!manifest->is_object()) return std::string("组件全空（skills/mcpServers/commands/agents 均未声明）");
  const auto servers = manifest->find("mcpServers");
  // An empty `mcpServers` object counts as undeclared. One non-empty component is enough: `skills`
  // as an empty array beside one command passes this test.
  const bool has_servers = servers != manifest->end() && servers->is_object() && !servers->empty();
  if (!d::non_empty_array(*manifest, "skills") && !has_servers &&
      !d::non_empty_array(*manifest, "commands") && !d::non_empty_array(*manifest, "agents")) {
    return std::string("组件全空（skills/mcpServers/commands/agents 均未声明）");
  }
  // Each component is examined only if it has the expected JSON type; otherwise it is passed over
  // as undeclared. An empty array goes through its check without a failure.
  const auto skills = manifest->find("skills");
  if (skills != manifest->end() && skills->is_array()) {
    if (auto bad = d::check_plugin_skills(*skills, *files)) return bad;
  }
  const auto commands = manifest->find("commands");
  if (commands != manifest->end() && commands->is_array()) {
    if (auto bad = d::check_plugin_commands(*commands, *files)) return bad;
  }
  if (servers != manifest->end() && servers->is_object()) {
    if (auto bad = d::check_plugin_connectors(*servers)) return bad;
  }
  const auto agents = manifest->find("agents");
  if (agents != manifest->end() && agents->is_array()) {
    if (auto bad = d::check_plugin_agents(*agents)) return bad;
  }
  // Settings come last and do not count as a component, so a plug-in with nothing but `userConfig`
  // has already been refused above.
  return d::check_user_config(*manifest);
}

std::optional<std::string> check_expert_entry(std::string_view name, const base::Json& payload) {
  namespace d = market_entry_checks_detail;
  const auto manifest = expert_bundle_manifest(payload);
  if (!manifest) return std::string("expert 条目缺 zel-expert-bundle/1 包清单");
  // The finder does not look at the value of `format`: it may return an inline manifest, or the
  // payload itself merely because it has that member. The exact text is therefore required here.
  if (json_str_or_empty(*manifest, "format") != "zel-expert-bundle/1") {
    return std::string("expert 条目缺 zel-expert-bundle/1 包格式");
  }
  const std::string type = json_str_or_empty(*manifest, "type");
  if (type != "expert" && type != "team") return std::string("expert 包 type 必须是 expert 或 team");
  const auto profile = manifest->find("profile");
  if (profile == manifest->end() || !profile->is_object()) return std::string("expert 包缺 profile");
  const std::string id = json_str_or_empty(*profile, "id");
  // The id inside the profile must equal the entry's name. An absent id reads as empty text and is
  // reported as a mismatch.
  if (id != name) return "包内档案 id「" + id + "」与条目 name「" + std::string(name) + "」不一致";
  // A single expert needs its own name and prompt and is finished here; everything after this
  // block concerns teams.
  if (type == "expert") {
    const auto persona_name = profile->find("name");
    if (persona_name == profile->end() || d::blank(*persona_name))
      return std::string("专家包 profile 缺 name");
    const auto prompt = profile->find("prompt");
    if (prompt == profile->end() || d::blank(*prompt))
      return std::string("专家包 profile 缺 prompt（人设提示词）");
    return std::nullopt;
  }
  const auto leader = profile->find("leader");
  // The order of the terms matters: `at` throws on a missing key, so each `contains` guards the
  // `at` after it.
  const bool leader_ok = leader != profile->end() && leader->is_object() && leader->contains("name") &&
                         !d::blank(leader->at("name")) && leader->contains("prompt") &&
                         !d::blank(leader->at("prompt"));
  if (!leader_ok) return std::string("团队包 profile 缺主理人 name/prompt");
  // Only the presence of at least one member is required; the members themselves are not examined.
  if (!d::non_empty_array(*profile, "members")) return std::string("团队包 profile 缺成员");
  return std::nullopt;
}

std::optional<std::string> check_connector_entry(const base::Json& payload) {
  const auto transport = payload.find("transport");
  // An absent `transport` becomes a JSON null, so absence and an explicit null get the same answer
  // from the decoder.
  const base::Json value = transport == payload.end() ? base::Json() : *transport;
  auto decoded = base::json::decode_value<mcp::Transport>(value);
  if (!decoded) return "transport 非法：" + decoded.error().display();
  return std::nullopt;
}

}  // namespace agent::app
