// One runnable hook, whatever its origin (the user's hooks file, a workspace's hooks file, a
// plug-in), the seven events it may answer, and the matcher that picks hooks for a subject.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::app {

inline constexpr const char* kHookSessionStart = "SessionStart";
inline constexpr const char* kHookUserPromptSubmit = "UserPromptSubmit";
inline constexpr const char* kHookPreToolUse = "PreToolUse";
inline constexpr const char* kHookPermissionRequest = "PermissionRequest";
inline constexpr const char* kHookPostToolUse = "PostToolUse";
inline constexpr const char* kHookPostToolUseFailure = "PostToolUseFailure";
inline constexpr const char* kHookStop = "Stop";

// The events in their canonical order (the order a plug-in's hooks file is read in).
inline constexpr std::array<std::string_view, 7> kHookEvents = {
    kHookSessionStart, kHookUserPromptSubmit,   kHookPreToolUse, kHookPermissionRequest,
    kHookPostToolUse,  kHookPostToolUseFailure, kHookStop,
};

// Exact, case-sensitive.
bool is_hook_event(std::string_view name);

// Plug-in hooks carry no limit of their own; they run with this one.
inline constexpr std::chrono::milliseconds kPluginHookTimeout{10'000};

struct HookSpec {
  std::string plugin;  // "user", "workspace" or the plug-in's name; names the hook in log lines
  std::string event;
  std::string matcher;
  std::string program;
  std::vector<std::string> args;
  // A workspace row's fingerprint (what trust lists), a plug-in hook's id; empty for user rows.
  std::string fingerprint;
  // The canonical root of the workspace the hook belongs to.
  std::optional<std::string> workspace;
  std::map<std::string, std::string> env;  // set on top of the allowed variables, in key order
  // The row's limit (at least 1 ms); none for plug-in hooks.
  std::optional<std::chrono::milliseconds> timeout;

  bool operator==(const HookSpec&) const = default;
};

// The limit a hook runs with: its own, or the plug-in default.
std::chrono::milliseconds hook_time_limit(const HookSpec& hook);

// A limit in milliseconds as stored in a hooks file: 0 becomes 1; values beyond the duration's
// range saturate (such a limit cannot be reached and means none).
std::chrono::milliseconds hook_timeout_from_ms(std::uint64_t ms);

// The matcher trimmed of white space: empty accepts every subject; otherwise it is split at every
// "|" (empty pieces kept), and a trimmed piece equal to the subject byte for byte accepts it.
bool hook_matcher_matches(std::string_view matcher, std::string_view subject);

// The hooks of `hooks`, in order, whose event equals `event` and whose matcher accepts `subject`.
std::vector<HookSpec> hooks_matching_event(std::vector<HookSpec> hooks, std::string_view event,
                                           std::string_view subject);

}  // namespace agent::app
