#include "agent/app/market/plugin_mentions.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/plugin_components.hpp"
#include "agent/app/market/plugin_manifest.hpp"
#include "agent/app/market/plugin_refresh.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace agent::app::plugin_mentions_detail {

constexpr std::string_view kOpening = "(plugin://";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::vector<std::string> plugin_connector_names(const McpHub* hub, const std::string& plugin) {
  std::vector<std::string> names;
  if (hub == nullptr) return names;
  const std::string prefix = "plugin:" + plugin + ":";
  for (const auto& view : hub->list_connector_views()) {
    const auto name = view.find("name");
    if (name == view.end() || !name->is_string()) continue;
    const auto owner = hub->find_connector_entry(name->get_ref<const std::string&>());
    if (owner && owner->source && owner->source->starts_with(prefix))
      names.push_back(name->get<std::string>());
  }
  return names;
}

// The names the skills of a plug-in's skills folder are loaded by (their front-matter name when
// it is a valid one, else the folder's), ascending.
std::vector<std::string> plugin_skill_names(const std::filesystem::path& skills) {
  std::vector<std::string> names;
  for (const std::string& folder : plugin_skill_dir_names(skills))
    if (auto name = plugin_skill_name(skills / folder)) names.push_back(std::move(*name));
  std::ranges::sort(names);
  return names;
}

}  // namespace agent::app::plugin_mentions_detail

namespace agent::app {

namespace plugin_mentions_d = plugin_mentions_detail;

PluginMentions parse_plugin_mentions(std::string_view text) {
  PluginMentions mentions;
  std::size_t at = text.find(plugin_mentions_d::kOpening);
  while (at != std::string_view::npos) {
    const std::size_t start = at + plugin_mentions_d::kOpening.size();
    const std::size_t next = text.find(plugin_mentions_d::kOpening, start);
    const std::string_view piece =
        text.substr(start, next == std::string_view::npos ? text.npos : next - start);
    at = next;
    const std::size_t close = piece.find(')');
    if (close == std::string_view::npos) continue;
    const std::string candidate(base::trim_unicode_space(piece.substr(0, close)));
    if (candidate.empty() || std::ranges::find(mentions.names, candidate) != mentions.names.end()) continue;
    if (mentions.names.size() >= kMaxPluginMentions) {
      mentions.overflow = true;
      break;
    }
    mentions.names.push_back(candidate);
  }
  return mentions;
}

std::string plugin_mention_reminder(const Market& market, const PluginMentions& mentions) {
  if (mentions.names.empty()) return {};
  const auto records = load_installed_records(market);
  const PluginAgentMap agents = plugin_agents(market);
  const auto hub = market.connector_hub();
  std::vector<std::string> blocks;
  for (const std::string& name : mentions.names) {
    const auto record = find_installed_plugin(records, name);
    if (!record || !record->enabled) continue;
    std::vector<std::string> lines;
    if (auto skills = plugin_mentions_d::plugin_skill_names(plugin_dir_path(market, name) / "skills");
        !skills.empty())
      lines.push_back("技能 " + plugin_mentions_d::join(skills, "、"));
    if (auto connectors = plugin_mentions_d::plugin_connector_names(hub.get(), name); !connectors.empty())
      lines.push_back("连接器 " + plugin_mentions_d::join(connectors, "、"));
    if (const auto it = agents.find(name); it != agents.end() && !it->second.empty()) {
      std::vector<std::string> ids;
      for (const AgentSpec& spec : it->second) ids.push_back(spec.name);
      lines.push_back("子代理 " + plugin_mentions_d::join(ids, "、"));
    }
    if (lines.empty()) continue;
    blocks.push_back("- " + name + "：" + plugin_mentions_d::join(lines, "；"));
  }
  if (blocks.empty()) return {};
  std::string reminder =
      "\n\n【插件能力提醒】用户在本轮消息中点名了以下插件，优先使用它们的能力完成本任务：\n" +
      plugin_mentions_d::join(blocks, "\n");
  if (mentions.overflow) reminder += "\n（引用超过单轮上限，超出部分已忽略。）";
  return reminder;
}

std::string plugin_reminder_for_input(const Market& market, std::string_view input) {
  return plugin_mention_reminder(market, parse_plugin_mentions(input));
}

}  // namespace agent::app
