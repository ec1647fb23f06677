// What a hook answers on its standard output: text for the model's context, a permission decision
// with its reason, inside an object "hookSpecificOutput". Anything else is the empty output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::app {

// "allow"/"approve" and "deny"/"block"; another word is Other, which decides nothing either.
enum class HookDecision : std::uint8_t { None, Allow, Deny, Other };

struct HookOutput {
  std::optional<std::string> additional_context;  // has a character that is not white space
  HookDecision decision = HookDecision::None;
  std::optional<std::string> decision_reason;  // may be empty
  // The output held a "hookSpecificOutput" object. False for the empty output: a hook that could
  // not start, timed out, or printed nothing usable.
  bool structured = false;

  bool operator==(const HookOutput&) const = default;
};

// The text trimmed and read as JSON; never fails.
HookOutput parse_hook_output(std::string_view text);

}  // namespace agent::app
