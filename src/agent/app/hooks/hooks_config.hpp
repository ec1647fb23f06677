// The records of a user or workspace hooks.json: a file-wide time limit and a flat list of rows,
// one per configured hook.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/json_error.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace agent::app {

inline constexpr std::uint64_t kDefaultHookTimeoutMs = 60000;

// {"event","matcher","type","command","args","timeoutMs"}, or the array of these six in order.
// `event`, `type` and `command` are required; the rest default to "", [] and none (null or absent).
struct HookRow {
  std::string event;
  std::string matcher;
  std::string type;  // "command" or "process", not checked here
  std::string command;
  std::vector<std::string> args;
  std::optional<std::uint64_t> timeout_ms;

  bool operator==(const HookRow&) const = default;
};

// {"timeoutMs","hooks"}, or the array of these two; both may be absent (60000 ms, no rows), neither
// may be null.
struct HooksConfig {
  std::uint64_t timeout_ms = kDefaultHookTimeoutMs;
  std::vector<HookRow> hooks;

  bool operator==(const HooksConfig&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<HookRow>);
const base::json::RecordSpec& json_spec(std::type_identity<HooksConfig>);

// The complete bytes of a hooks file: one value, only space, tab, LF and CR around it.
base::JsonResult<HooksConfig> decode_hooks_config(base::ByteView bytes);

// The written form: two-space indentation, "timeoutMs" then "hooks"; each row with its six members
// ("timeoutMs" null when the row has none); no final line break.
std::string serialize_hooks_config(const HooksConfig& config);

// One row as the JSON object of the written form.
base::Json hook_row_to_value(const HookRow& row);

// The rows a settings save accepts, numbered from 1: a supported event, the type "command" or
// "process", a command that is not blank. The first failure's text (kind InvalidInput).
base::Status validate_hook_rows(const std::vector<HookRow>& rows);

}  // namespace agent::app
