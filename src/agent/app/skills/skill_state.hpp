// The skill switches of skills.json: {"enabled": {skill key: true or false}}.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/json_error.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// Also read from the array [enabled]. Keys kept and written in ascending order; a key given twice
// keeps its last value.
struct EnabledState {
  std::map<std::string, bool> enabled;

  bool operator==(const EnabledState&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<EnabledState>);

// The whole text of the file: one value, only white space after it.
base::JsonResult<EnabledState> read_enabled_state(std::string_view text);

// The file's text: two-space indentation.
std::string write_enabled_state(const EnabledState& state);

// The switches of the state file; empty when it is missing, unreadable, not UTF-8 or not a valid
// state. A bad file is left as it is until the next save replaces it.
std::map<std::string, bool> load_enabled_state(const std::filesystem::path& file);

// Replaces the state file atomically; its directory is not created. The error is the system's text.
std::expected<void, std::string> save_enabled_state(const std::map<std::string, bool>& enabled,
                                                    const std::filesystem::path& file);

}  // namespace agent::app
