// The persona text of an expert or team session: the expert's prompt or the team leader's prompt
// with the team roster, the common block (unless a base prompt is configured), the expert's
// connector status lines, the skills section and the team's disclaimer. Only the desktop
// system-prompt builder calls it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/turn/system_prompt_inputs.hpp"

namespace agent::app {

// Nothing when the session has no persona, its reference does not resolve or a lookup failed.
std::optional<std::string> build_persona_prompt(const SystemPromptInputs& in, std::string_view session_id,
                                                const std::optional<std::filesystem::path>& ws_root);

// The label of an expert's connector: "连接中", "已连接", "需要登录授权", "未启用", "连接失败" for
// any other status, "未配置" when the hub does not know the connector.
std::string connector_status_label(const std::optional<base::Json>& status);

}  // namespace agent::app
