/*
 * Connects StoredTime to the JSON layer through a table of three functions: one reads from JSON
 * text, one from a parsed value, one writes. Both readers accept only a string that
 * parse_event_time understands and word their errors with the same expected phrase.
 */
#include "agent/app/sessions/stored_time.hpp"

#include "agent/core/event_time.hpp"
#include "base/json_record.hpp"

namespace agent::app::stored_time_detail {

namespace json = base::json;
using base::JsonError;
using base::JsonFound;

constexpr const char* kExpected = "an RFC 3339 date and time";

// The cast of `out` is unchecked, so it has to point to a StoredTime. It is assigned only after
// the parse succeeded; a failed read leaves the earlier value.
bool read_text(const json::ValueOps&, base::JsonReader& r, void* out) {
  const int c = r.peek_value();
  if (c == -1) return false;
  if (c != '"') return r.fail_invalid_type(kExpected);
  r.advance();
  std::string_view text;
  if (!r.parse_string(text)) return false;
  const auto time = parse_event_time(text);
  if (!time) return r.fail_here(JsonError::invalid_value(JsonFound::string(text), kExpected).message);
  static_cast<StoredTime*>(out)->at = *time;
  return true;
}

bool read_value(const json::ValueOps&, json::ValueCtx& ctx, const base::Json& in, void* out) {
  if (!in.is_string()) return ctx.fail(JsonError::invalid_type(json::found_text(in), kExpected));
  const auto& text = in.get_ref<const std::string&>();
  const auto time = parse_event_time(text);
  if (!time) return ctx.fail(JsonError::invalid_value(JsonFound::string(text), kExpected));
  static_cast<StoredTime*>(out)->at = *time;
  return true;
}

void write(const json::ValueOps&, base::JsonWriter& w, const void* in) {
  w.string(format_event_time(static_cast<const StoredTime*>(in)->at));
}

}  // namespace agent::app::stored_time_detail

namespace agent::app {

const base::json::ValueOps& json_spec(std::type_identity<StoredTime>) {
  // Built once on first use and alive until the program ends, so the returned reference stays
  // valid.
  static const base::json::ValueOps ops{&stored_time_detail::read_text, &stored_time_detail::read_value,
                                        &stored_time_detail::write};
  return ops;
}

}  // namespace agent::app
