/*
 * Carries a single enabled flag to and from JSON text; the field list is built once, on first use,
 * and a syntax or type error comes back in the result for callers to handle.
 */
#include "agent/app/skill_state.hpp"

#include "base/json_record.hpp"

namespace agent::app {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<EnabledState>) {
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

}  // namespace agent::app
