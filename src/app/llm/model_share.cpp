/*
 * Maps ModelShare to JSON and back through a single field table. json_spec supplies that table,
 * and the functions below hand the work to the base::json templates, which differ only in whether
 * they take or give text or a parsed value. A change to the table therefore changes the stored
 * file and the page's form together.
 */
#include "app/llm/model_share.hpp"

#include "base/json_record.hpp"

namespace app::llm {

// The type_identity argument carries no data; it only selects this overload for ModelShare, so a
// spec can be asked for without having a record at hand.
const base::json::RecordSpec& json_spec(std::type_identity<ModelShare>) {
  namespace json = base::json;
  using S = ModelShare;
  // Built on the first call and kept for the life of the program, which is why a reference can be
  // returned; the language makes this first initialization thread-safe. Each string is the key in
  // the JSON and each member pointer the field behind it: renaming a member leaves stored files
  // readable, renaming a string does not.
  static const json::RecordSpec spec =
      json::record<S>("ModelShare", {
                                        json::field("localId", &S::local_id),
                                        json::field("entityId", &S::entity_id),
                                        json::field("displayName", &S::display_name),
                                        json::field("avatar", &S::avatar).defaulted(),
                                        json::field("bio", &S::bio).defaulted(),
                                        json::field("statusText", &S::status_text).defaulted(),
                                        json::field("links", &S::links).defaulted(),
                                        json::field("locale", &S::locale).defaulted(),
                                        json::field("homeNode", &S::home_node).defaulted(),
                                        json::field("mode", &S::mode).defaulted(),
                                        json::field("relayUrls", &S::relay_urls).defaulted(),
                                        json::field("pkarrUrl", &S::pkarr_url),
                                        json::field("dnsOrigin", &S::dns_origin),
                                        json::field("provider", &S::provider).defaulted(),
                                        json::field("baseUrl", &S::base_url).defaulted(),
                                        json::field("model", &S::model),
                                        json::field("metering", &S::metering).defaulted(),
                                        json::field("billing", &S::billing).defaulted(),
                                        json::field("price", &S::price).defaulted(),
                                        json::field("requireGrant", &S::require_grant).defaulted(),
                                        json::field("maxContext", &S::max_context).defaulted(),
                                        json::field("concurrency", &S::concurrency).defaulted(),
                                        json::field("hasKey", &S::has_key).defaulted(),
                                        json::field("autostart", &S::autostart).defaulted(),
                                        json::field("online", &S::online).defaulted(),
                                        json::field("pid", &S::pid),
                                    });
  return spec;
}

// Strips the newlines at the end of the encoded text, so "{…}\n" is stored as "{…}". The empty()
// test must come first, as back() on an empty string is undefined.
std::string encode_model_share_stored(const ModelShare& share) {
  std::string text = base::json::encode(share, base::JsonLayout::Pretty);
  // The stored file ends at its closing brace.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Takes raw text, as read from a record file; a value that is already parsed goes through
// decode_model_share_value instead.
base::JsonResult<ModelShare> parse_model_share(std::string_view text) {
  return base::json::parse_text<ModelShare>(text);
}

base::JsonResult<ModelShare> decode_model_share_value(const base::Json& value) {
  return base::json::decode_value<ModelShare>(value);
}

base::Json model_share_to_json(const ModelShare& share) { return base::json::to_value(share); }

}  // namespace app::llm
