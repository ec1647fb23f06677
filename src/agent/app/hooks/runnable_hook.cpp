#include "agent/app/hooks/runnable_hook.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace agent::app {

bool is_hook_event(std::string_view name) {
  return std::ranges::find(kHookEvents, name) != kHookEvents.end();
}

std::chrono::milliseconds hook_time_limit(const HookSpec& hook) {
  return hook.timeout.value_or(kPluginHookTimeout);
}

std::chrono::milliseconds hook_timeout_from_ms(std::uint64_t ms) {
  using Rep = std::chrono::milliseconds::rep;
  if (ms == 0) return std::chrono::milliseconds(1);
  const auto max = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<Rep>(std::min(ms, max)));
}

bool hook_matcher_matches(std::string_view matcher, std::string_view subject) {
  const std::string_view trimmed = base::trim_unicode_space(matcher);
  if (trimmed.empty()) return true;
  std::string_view rest = trimmed;
  while (true) {
    const auto bar = rest.find('|');
    if (base::trim_unicode_space(rest.substr(0, bar)) == subject) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

std::vector<HookSpec> hooks_matching_event(std::vector<HookSpec> hooks, std::string_view event,
                                           std::string_view subject) {
  std::erase_if(hooks, [&](const HookSpec& hook) {
    return hook.event != event || !hook_matcher_matches(hook.matcher, subject);
  });
  return hooks;
}

}  // namespace agent::app
