// The text a typed custom command becomes: its body with the arguments filled in, the notice of
// the skills it depends on, and the rules that keep the built-in command names ("plan",
// "compact") for themselves.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/skills/command_files.hpp"

namespace agent::app {

inline constexpr std::string_view kBuiltinCommandNames[] = {"compact", "plan"};

bool is_builtin_command_name(std::string_view name);

// "$ARGUMENTS" gets the argument text as typed; else "$1".."$9" get the split arguments (missing
// ones become empty); else a non-blank argument text is appended after "\n\n用户指令：".
std::string expand_command_arguments(std::string_view body, std::string_view arguments);

// Words split at white space, with quotes and backslash escapes.
std::vector<std::string> split_command_args(std::string_view arguments);

// One item per skill: name="<skill>" (nothing escaped).
std::vector<std::string> skill_name_items(std::span<const std::string> skills);

// "本命令依赖技能：请先调用 load_skill 工具逐一加载（name="a"、name="b"），再执行下方命令正文。\n\n";
// empty without skills.
std::string command_skills_notice(std::span<const std::string> skills);

// The commands that are neither disabled nor named like a built-in command, in order.
std::vector<UserCommand> drop_reserved_commands(std::vector<UserCommand> commands);

// The set with the built-in names added.
std::set<std::string, std::less<>> reserve_builtin_command_names(std::set<std::string, std::less<>> taken);

}  // namespace agent::app
