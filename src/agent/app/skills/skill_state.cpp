/*
 * Converts the skill switches between a map in memory and the JSON text of the state file. Loading
 * treats every failure as "no switches stored", while saving reports its failure to the caller as
 * text.
 */
#include "agent/app/skills/skill_state.hpp"

#include "agent/tools/fs_tools.hpp"
#include "base/atomic_file.hpp"
#include "base/json_record.hpp"

namespace agent::app {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<EnabledState>) {
  // Built at the first call and kept for the program's life, so the returned reference stays
  // valid; C++ makes this first initialisation safe between threads.
  static const json::RecordSpec spec = json::record<EnabledState>(
      "EnabledState", {json::field("enabled", &EnabledState::enabled).defaulted()});
  return spec;
}

base::JsonResult<EnabledState> read_enabled_state(std::string_view text) {
  return json::parse_text<EnabledState>(text);
}

std::string write_enabled_state(const EnabledState& state) {
  return json::encode(state, base::JsonLayout::Pretty);
}

std::map<std::string, bool> load_enabled_state(const std::filesystem::path& file) {
  const auto text = agent::read_text_file(file);
  if (!text) return {};
  auto state = read_enabled_state(*text);
  // A text that does not parse gives the same empty map as a missing file, so callers cannot tell
  // the two apart.
  if (!state) return {};
  return std::move(state->enabled);
}

std::expected<void, std::string> save_enabled_state(const std::map<std::string, bool>& enabled,
                                                    const std::filesystem::path& file) {
  const std::string text = write_enabled_state(EnabledState{enabled});
  if (auto written = base::write_atomic(file, base::as_bytes(text)); !written)
    return std::unexpected(written.error().message);
  return {};
}

}  // namespace agent::app
