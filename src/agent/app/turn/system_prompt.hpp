// The system prompt a turn sends with every model call. Three builders over what the application
// knows (all of it read, nothing written):
//   build_desktop_system_prompt  the prompt of one session: its workspace (else the selected one)
//                                and its persona, an expert or a team;
//   build_general_system_prompt  the same without a session: the selected workspace, never a persona;
//   build_persona_prompt         the persona text of an expert or team session (desktop builder only).
// Result order without a persona: base text, date line, workspace line, project rules, memory,
// skills section; with one: persona text, date line, workspace line, project rules, memory (the
// persona text carries its own skills). The base text is the configured base prompt when there is
// one, else the opening sentence followed by the common block. Parts are joined with nothing between
// them; every optional section brings its own leading line feeds. A missing service, file or failed
// lookup never fails a builder: its piece is left out (or the fallback text used).
// The turn appends its own turn-specific sections (plan mode, background receipts) behind this text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/app/turn/persona_prompt.hpp"
#include "agent/app/turn/system_prompt_inputs.hpp"

namespace agent::app {

inline constexpr std::string_view kPromptOpeningSentence =
    "你是 Sorvanti 企业桌面智能体，帮助用户处理日常办公与文件工作。";
// Begins with two line feeds, no line feed at its end.
extern const std::string_view kPromptCommonBlock;
inline constexpr std::string_view kNoWorkspaceLine =
    "\n\n当前未绑定工作空间：这是普通任务，不要主动创建或改写本地文件。";

std::string build_desktop_system_prompt(const SystemPromptInputs& in, std::string_view session_id);
std::string build_general_system_prompt(const SystemPromptInputs& in);
// "\n\n当前工作空间：{name}\n工作空间根：{path}\n…" for the entry, or the no-workspace line.
std::string workspace_prompt_line(const std::optional<WorkspaceRef>& entry);

}  // namespace agent::app
