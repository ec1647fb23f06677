/*
 * Builds the prompt text that tells the model which skills it can load, and feeds the same kind of
 * catalogue to the slash menu. The prompt function takes the effective entries, narrows them to
 * the mounted names, then writes the header, the capped list and the notes on what was left out or
 * is missing. Lines for plug-in skills also draw on JSON files in the plug-in's directory. A file
 * that cannot be read or parsed is treated as absent, so it never stops the prompt.
 */
#include "agent/app/skills/skill_prompt.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/skills/skill_rows.hpp"
#include "agent/core/extractions.hpp"
#include "agent/core/text_measure.hpp"
#include "agent/tools/fs_tools.hpp"
#include "base/json_reader.hpp"

namespace agent::app {

namespace skill_prompt_detail {

constexpr std::string_view kHeader =
    "【可用技能】用户消息以「/技能名 参数」调用技能或口头指名某技能时，先调 load_skill "
    "工具按名加载技能正文，再严格按正文执行（不要凭记忆虚构技能内容）；用户描述的任务若与某技能描述明显匹配，"
    "也可主动加载使用，或提示用户用对应技能：";

std::string_view source_mark(SkillSource source) {
  switch (source) {
    case SkillSource::Workspace:
      return "［工作空间］";
    case SkillSource::Plugin:
      return "［插件］";
    case SkillSource::Expert:
      return "［专家自带］";
    case SkillSource::User:
      break;
  }
  return "";
}

std::optional<base::Json> read_json_file(const std::filesystem::path& path) {
  const auto text = agent::read_text_file(path);
  if (!text) return std::nullopt;
  auto value = base::parse_json_text(*text, base::decode_json_value);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The keys that the first manifest with a "userConfig" array marks sensitive.
std::vector<std::string> sensitive_keys(const std::filesystem::path& plugin_root) {
  for (const char* manifest : {"zel-plugin/plugin.json", ".claude-plugin/plugin.json"}) {
    const auto value = read_json_file(plugin_root / manifest);
    if (!value || !value->is_object()) continue;
    const auto config = value->find("userConfig");
    if (config == value->end() || !config->is_array()) continue;
    return sensitive_config_keys(*config);
  }
  return {};
}

std::string cut_description(std::string_view description) {
  // Counts characters rather than bytes. A text of exactly 1024 stays whole; one of 1025 becomes
  // its first 1024 characters plus the ellipsis.
  if (count_chars(description) <= kPromptDescriptionChars) return std::string(description);
  return std::string(first_chars(description, kPromptDescriptionChars)) + "…";
}

}  // namespace skill_prompt_detail

std::string plugin_config_text(const std::filesystem::path& skill_dir) {
  namespace spd = skill_prompt_detail;
  // Purely a path step: /p/foo/skills/bar gives the root /p/foo, and the middle directory's name
  // is not checked.
  const auto skills_dir = skill_dir.parent_path();
  const auto root = skills_dir.parent_path();
  std::error_code ec;
  if (skills_dir.empty() || root.empty() || !std::filesystem::exists(skills_dir, ec) ||
      !std::filesystem::exists(root, ec))
    return {};
  const auto config = spd::read_json_file(root / "config.json");
  if (!config || !config->is_object()) return {};
  const auto values = config->find("values");
  if (values == config->end() || !values->is_object() || values->empty()) return {};
  const auto pairs = plugin_config_pairs(*values, spd::sensitive_keys(root));
  // Values can be present and still leave no pairs when every key is sensitive; this avoids an
  // empty pair of brackets.
  if (pairs.empty()) return {};
  std::string text = "（配置 ";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) text += "；";
    text += pairs[i];
  }
  return text + "）";
}

std::string skills_prompt_section(const SkillsHub& hub, const std::optional<std::filesystem::path>& ws_root,
                                  const std::vector<std::string>& mounted,
                                  const std::optional<std::string>& expert_id) {
  namespace spd = skill_prompt_detail;
  // Must stay a named local: kept holds pointers into it until the function returns.
  const auto catalogue = hub.skills_catalogue(ws_root, expert_id, false);
  auto kept = listed_skills(catalogue);
  // With mounts the section is written even if the filter leaves nothing, so that the missing
  // names are still reported. Only the case without mounts may return an empty text.
  if (!mounted.empty()) {
    std::erase_if(kept, [&](const CatalogueEntry* entry) {
      return std::find(mounted.begin(), mounted.end(), entry->skill.name) == mounted.end();
    });
  } else if (kept.empty()) {
    return {};
  }
  std::string text = "\n\n";
  text += spd::kHeader;
  if (!expert_id && std::any_of(kept.begin(), kept.end(),
                                [](const CatalogueEntry* e) { return e->source == SkillSource::Workspace; }))
    text += "（同名技能以工作空间版本优先）";
  for (std::size_t i = 0; i < kept.size() && i < kPromptSkillLines; ++i) {
    const auto& entry = *kept[i];
    text += "\n- ";
    text += spd::source_mark(entry.source);
    text += entry.skill.name;
    text += "：";
    text += spd::cut_description(entry.skill.description);
    if (entry.source == SkillSource::Plugin) text += plugin_config_text(entry.skill.dir);
  }
  // With 35 kept skills, 32 get a line and this note says 3 more exist.
  if (kept.size() > kPromptSkillLines)
    text += "\n- …另有 " + std::to_string(kept.size() - kPromptSkillLines) +
            " 个技能未列出（用 load_skill 按名加载）";
  if (!mounted.empty()) {
    // Compares with all kept skills, not just the printed lines, so a mounted skill beyond the
    // limit is not called missing.
    const auto missing = missing_mounted_skills(mounted, kept);
    if (!missing.empty()) {
      text += "\n（挂载缺失：";
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) text += "、";
        text += missing[i];
      }
      text += " 未安装或未启用——用到时如实告知用户缺什么，不要虚构其内容。）";
    }
  }
  return text;
}

base::Json skill_slash_items(const SkillsHub& hub, const std::optional<std::filesystem::path>& ws_root,
                             const std::optional<std::string>& expert_id) {
  return skill_menu_rows(hub.skills_catalogue(ws_root, expert_id, false));
}

}  // namespace agent::app
