/*
 * Converts session metadata to and from JSON through one table of fields. Decoding, the listed
 * value and the file's text all rest on that table, so a change to a field there affects them
 * together.
 */
#include "agent/app/sessions/session_meta.hpp"

#include "base/json_record.hpp"

namespace agent::app {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<SessionMeta>) {
  // Built once, on the first call, and kept for the program's life, so the returned reference
  // stays valid. A record lacking the defaulted keys still decodes, with event_count 0 and
  // plan_mode false.
  static const json::RecordSpec spec = json::record<SessionMeta>(
      "SessionMeta", {
                         json::field("id", &SessionMeta::id),
                         json::field("title", &SessionMeta::title),
                         json::field("system", &SessionMeta::system),
                         json::field("created_at", &SessionMeta::created_at),
                         json::field("updated_at", &SessionMeta::updated_at),
                         json::field("event_count", &SessionMeta::event_count).defaulted(),
                         json::field("workspace_id", &SessionMeta::workspace_id),
                         json::field("plan_mode", &SessionMeta::plan_mode).defaulted(),
                         json::field("policy_override", &SessionMeta::policy_override),
                         json::field("title_source", &SessionMeta::title_source),
                         json::field("persona", &SessionMeta::persona),
                     });
  return spec;
}

// Takes no byte order mark off; decode_meta_text does that before calling here.
base::JsonResult<SessionMeta> decode_session_meta(base::ByteView bytes) {
  return json::parse_bytes<SessionMeta>(bytes);
}

base::Json serialize_session_meta_value(const SessionMeta& meta) { return json::to_value(meta); }

std::string write_session_meta(const SessionMeta& meta) {
  return json::encode(meta, base::JsonLayout::Pretty);
}

}  // namespace agent::app
