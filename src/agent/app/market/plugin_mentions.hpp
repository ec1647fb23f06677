// Plug-ins named in a user message as "(plugin://<name>)": the turn that carries the message gets a
// reminder listing those plug-ins' skills, connectors and sub-agents, so that the model prefers
// them for this task. At most 8 plug-ins are taken per message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::app {

class Market;

inline constexpr std::size_t kMaxPluginMentions = 8;

struct PluginMentions {
  std::vector<std::string> names;  // first appearance order, no repeats, at most 8
  bool overflow = false;           // a ninth distinct name was met and ignored
  bool operator==(const PluginMentions&) const = default;
};

PluginMentions parse_plugin_mentions(std::string_view text);

// The reminder for the enabled installed plug-ins among the mentions that bring anything; empty
// when none does. Never fails.
std::string plugin_mention_reminder(const Market& market, const PluginMentions& mentions);

// parse_plugin_mentions, then plugin_mention_reminder: what a turn appends for its input.
std::string plugin_reminder_for_input(const Market& market, std::string_view input);

}  // namespace agent::app
