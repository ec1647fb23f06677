// The skills section of the system prompt and the skill items of the slash menu, both read fresh
// from the catalogue on every call (plug-in configuration files too).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/skills/skills_hub.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

inline constexpr std::size_t kPromptSkillLines = 32;
inline constexpr std::size_t kPromptDescriptionChars = 1024;

// Two line feeds, the header and one line per effective skill (at most 32, source mark, name,
// "：", description, and for a plug-in skill its non-sensitive configuration). With mounted names
// only those are listed and the missing ones are named; without them and with nothing to list,
// the empty text. Never fails.
std::string skills_prompt_section(const SkillsHub& hub, const std::optional<std::filesystem::path>& ws_root,
                                  const std::vector<std::string>& mounted,
                                  const std::optional<std::string>& expert_id);

// The menu rows of the effective skills of the catalogue for that workspace and expert.
base::Json skill_slash_items(const SkillsHub& hub, const std::optional<std::filesystem::path>& ws_root,
                             const std::optional<std::string>& expert_id);

// "（配置 k=v；…）" for a plug-in skill's directory, or the empty text.
std::string plugin_config_text(const std::filesystem::path& skill_dir);

}  // namespace agent::app
