/*
 * Describes how an AgentSpec is read from and written to JSON, and builds the two profiles that
 * come with the program. The field table also serves agent_spec_field_id, which turns a key into
 * its position there, so the table's order and length matter beyond the JSON itself.
 */
#include "agent/core/agent_profiles.hpp"

#include "base/json_enum.hpp"

namespace agent {

namespace json = base::json;

// The tag argument selects the overload by type, without needing an AgentSpec. The table is built
// on the first call and shared after that.
const json::RecordSpec& json_spec(std::type_identity<AgentSpec>) {
  static const json::RecordSpec spec = json::record<AgentSpec>(
      "AgentSpec", {
                       json::field("name", &AgentSpec::name),
                       json::field("title", &AgentSpec::title).defaulted(),
                       json::field("description", &AgentSpec::description).defaulted(),
                       json::field("tools", &AgentSpec::tools).defaulted(),
                       json::field("model", &AgentSpec::model),
                       json::field("system_prompt", &AgentSpec::system_prompt).defaulted(),
                       json::field("mcp_groups", &AgentSpec::mcp_groups).defaulted().omit_if_default(),
                       json::field("enabled", &AgentSpec::enabled).defaulted(),
                       json::field("task_grant", &AgentSpec::task_grant).defaulted().omit_if_default(),
                       json::field("builtin", &AgentSpec::builtin).defaulted(),
                       json::field("ws", &AgentSpec::ws).omit_if_default(),
                   });
  return spec;
}

int agent_spec_field_id(std::string_view key) {
  const int index = json_spec(std::type_identity<AgentSpec>{}).find(key);
  // Eleven fields are listed above, at positions 0 to 10, so 11 marks an unknown key. A twelfth
  // field would take position 11 itself, so this number must grow with the table.
  return index < 0 ? 11 : index;
}

std::vector<AgentSpec> builtin_subagent_profiles() {
  AgentSpec general;
  general.name = "general-purpose";
  general.title = "通用子智能体";
  general.description = "全能子任务执行者，可用与主代理相同的全部工具，适合独立完成一个子任务。";
  // No system prompt or model is set for this profile, so those members keep the defaults of
  // AgentSpec.
  general.tools = ToolSelection::All{};
  general.builtin = true;

  AgentSpec explore;
  explore.name = "explore";
  explore.title = "只读探索";
  explore.description =
      "只读调研型子智能体：读代码、搜内容、查网页、列计划，不做任何修改。调研/摸底/信息收集任务优先派给它。";
  // This list is what restricts the profile; the prompt below merely asks. A tool added here must
  // fit the read-only promise made in the description and prompt.
  explore.tools = ToolSelection::Allow{
      {"fs_read", "grep", "glob", "repo_map", "lsp", "web_fetch", "web_search", "update_plan"}};
  explore.system_prompt =
      "你是只读探索型子智能体：只调用只读工具做调研并汇总事实结论，绝不修改任何文件或系统状态。回答给出结论与"
      "证据"
      "（文件/"
      "出处），简洁中文；不要输出「任务已完成」等状态语（完成状态由系统另行呈现，正文只放结论与证据本体）。";
  explore.builtin = true;

  std::vector<AgentSpec> out;
  // Pushed one by one because a braced list would copy both specs instead of moving them.
  out.push_back(std::move(general));
  out.push_back(std::move(explore));
  return out;
}

}  // namespace agent
