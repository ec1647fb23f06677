/*
 * Builds the system prompt as one string: the base text or persona, then the date, the workspace,
 * the project rules, the workspace memory and the skills. The desktop builder asks the session's
 * own callbacks first and falls back to the current workspace; the general one takes no session
 * and uses the current workspace alone. Callbacks may be unset, which counts as no answer.
 */
#include "agent/app/turn/system_prompt.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/memory/memory_index.hpp"
#include "agent/app/turn/project_rules.hpp"
#include "agent/app/workspaces/workspace_paths.hpp"

namespace agent::app {

// Begins with a blank line of its own because it is joined directly to the opening sentence; the
// workspace line below does the same.
const std::string_view kPromptCommonBlock =
    "\n\n"
    "工作目录：相对路径按当前工作空间根解析（例如 "
    "`notes.md`、`docs/plan.md`）；用户指定的绝对路径可直接使用，"
    "访问权限以当前系统账号为准；不要臆造路径。\n"
    "\n"
    "可用能力：以本回合实际下发的工具清单为准，清单之外的能力不要假设自己有。\n"
    "- 能用工具就直接动手完成用户的实际诉求，别只描述做法；失败就换路子重试，不要轻易把问题抛回给用户。\n"
    "- 多步任务先用 update_plan 列出清单再逐步推进；同一时间只保留一项进行中，做完一项勾一项。\n"
    "- 交付表格、幻灯片、文档优先用专门的生成工具，不要用 shell 手搓文件。\n"
    "- 查资料、读在线文档优先用 web_search 与 web_fetch，不要 shell 加 "
    "curl；动态页面或需要点按填表的交互页换浏览器工具，选哪个看工具描述。\n"
    "\n"
    "行为边界：\n"
    "- 坚持把任务做完再收口：不要停在分析或半成品，也不要预告了却不执行。\n"
    "- 不熟悉的文件先读再改；删除、覆盖、批量移动前先确认内容，桌面上的文件是用户的工作成果。\n"
    "- "
    "不可逆或影响面大的操作先说明并征询：批量删改文件、修改系统配置、对外发送内容（消息、邮件、单据提交）。\n"
    "- 不扩大任务范围：用户没要求的不做；顺手发现的问题可以提出，不要顺手改。\n"
    "- 工作区规则文件与用户当前指示冲突时，以用户当前指示为准。\n"
    "\n"
    "答复要求：改动文件后自我校验，读回确认或跑测试；用简洁中文回复，结论在前；过程信息点到为止，"
    "不要逐条复述读了什么改了什么。";

namespace system_prompt_detail {

namespace fs = std::filesystem;

std::string base_text(const SystemPromptInputs& in) {
  // A set base prompt replaces the opening sentence and the common block together, even when it is
  // an empty string.
  if (in.base_prompt) return *in.base_prompt;
  return std::string(kPromptOpeningSentence) + std::string(kPromptCommonBlock);
}

std::optional<WorkspaceRef> current_entry(const SystemPromptInputs& in) {
  return in.current_workspace ? in.current_workspace() : std::nullopt;
}

std::optional<fs::path> config_dir(const SystemPromptInputs& in) {
  if (!in.data_root) return std::nullopt;
  return *in.data_root / "config";
}

std::optional<std::string> entry_id(const std::optional<WorkspaceRef>& entry) {
  if (!entry) return std::nullopt;
  return entry->id;
}

std::string skills_text(const SystemPromptInputs& in, const std::optional<fs::path>& root) {
  if (!in.skills_section) return {};
  return in.skills_section(root, {}, std::nullopt);
}

}  // namespace system_prompt_detail

namespace spd = system_prompt_detail;

std::string workspace_prompt_line(const std::optional<WorkspaceRef>& entry) {
  if (!entry) return std::string(kNoWorkspaceLine);
  return "\n\n当前工作空间：" + entry->name + "\n工作空间根：" + display_path(entry->path) +
         "\n文件操作使用相对该根的路径；用户用 @ 引用的文件也相对该根解析。";
}

std::string build_desktop_system_prompt(const SystemPromptInputs& in, std::string_view session_id) {
  std::optional<std::filesystem::path> root;
  // The root and the entry further down are asked for separately, each with its own fallback. A
  // session may thus supply a root but no entry: rules and skills then follow the session's root,
  // while the workspace line and the memory follow the current workspace.
  if (in.session_workspace_root) root = in.session_workspace_root(session_id);
  if (!root) {
    if (auto current = spd::current_entry(in)) root = std::move(current->path);
  }
  const std::string rules = project_rules_section(spd::config_dir(in), root);
  std::optional<WorkspaceRef> entry;
  if (in.session_workspace_entry) entry = in.session_workspace_entry(session_id);
  if (!entry) entry = spd::current_entry(in);
  const std::string memory = workspace_memory_prompt(in.data_root, spd::entry_id(entry));
  // Needs the root settled above. None means the session has no persona prompt, which decides both
  // the opening text and the skills below.
  const std::optional<std::string> persona = build_persona_prompt(in, session_id, root);

  std::string out = persona ? *persona : spd::base_text(in);
  out += prompt_date_line(in.today);
  out += workspace_prompt_line(entry);
  out += rules;
  out += memory;
  // A persona's prompt stands in for the base text and gets no skills section added here; the
  // date, workspace, rules and memory are added either way.
  if (!persona) out += spd::skills_text(in, root);
  return out;
}

std::string build_general_system_prompt(const SystemPromptInputs& in) {
  const std::optional<WorkspaceRef> entry = spd::current_entry(in);
  std::optional<std::filesystem::path> root;
  // Without a current workspace the root stays empty, and the rules and skills are still asked
  // for, with no root.
  if (entry) root = entry->path;
  std::string out = spd::base_text(in);
  out += prompt_date_line(in.today);
  out += workspace_prompt_line(entry);
  out += project_rules_section(spd::config_dir(in), root);
  out += workspace_memory_prompt(in.data_root, spd::entry_id(entry));
  out += spd::skills_text(in, root);
  return out;
}

}  // namespace agent::app
