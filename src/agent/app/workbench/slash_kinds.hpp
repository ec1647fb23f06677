// A slash name written with its kind: "agent:reviewer", "skill:pdf", "mcp:github:search". The turn
// takes such a name as that kind only, so the menu can offer an entry whose bare name an earlier
// kind of the expansion (a custom command before a connector prompt, a skill, a plug-in command or
// a sub-agent) would take.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::app {

// The kinds in the order a bare name is tried.
enum class SlashKind { Command, Prompt, Skill, PluginCommand, Agent };

struct QualifiedSlashName {
  SlashKind kind;
  std::string name;  // the bare name after the kind's word
};

// The word a kind is written with, and the menu's name of the kind; empty for the two command
// kinds, which have no written form (a custom command comes first anyway, a plug-in command is
// already offered under its own qualified name).
inline std::string_view slash_kind_word(SlashKind kind) {
  switch (kind) {
    case SlashKind::Prompt:
      return "mcp";
    case SlashKind::Skill:
      return "skill";
    case SlashKind::Agent:
      return "agent";
    default:
      return {};
  }
}

// "command", "mcp_prompt", "skill", "plugin_command" or "agent": how the menu says which kind takes
// a name.
inline std::string_view slash_kind_id(SlashKind kind) {
  switch (kind) {
    case SlashKind::Command:
      return "command";
    case SlashKind::Prompt:
      return "mcp_prompt";
    case SlashKind::Skill:
      return "skill";
    case SlashKind::PluginCommand:
      return "plugin_command";
    case SlashKind::Agent:
      return "agent";
  }
  return "command";
}

// The kind and bare name of "{word}:{name}"; none for any other name or an empty bare name.
inline std::optional<QualifiedSlashName> split_qualified_slash_name(std::string_view name) {
  for (const SlashKind kind : {SlashKind::Prompt, SlashKind::Skill, SlashKind::Agent}) {
    const std::string_view word = slash_kind_word(kind);
    if (name.size() > word.size() + 1 && name.starts_with(word) && name[word.size()] == ':')
      return QualifiedSlashName{kind, std::string(name.substr(word.size() + 1))};
  }
  return std::nullopt;
}

inline std::string qualified_slash_name(SlashKind kind, std::string_view name) {
  return std::string(slash_kind_word(kind)) + ":" + std::string(name);
}

}  // namespace agent::app
