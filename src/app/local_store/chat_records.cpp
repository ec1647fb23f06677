/*
 * Turns JSON into the chat input records by describing each record once, as a table of member
 * names bound to struct fields, and letting the generic decoder do the work. The functions after
 * the tables are thin entry points for a text reader, a whole text, a parsed value or a parsed
 * array; those for the same record share its table, so its rules do not depend on the way in.
 */
#include "app/local_store/chat_records.hpp"

#include "base/json_record.hpp"

namespace app::local_store {

// The tag parameter carries only the type, to select the overload. The table is a function-local
// static: built on the first call, with initialisation guarded against concurrent callers, and
// then returned by reference for the life of the program. An object holding just a path decodes
// with mime and data_base64 empty.
const base::json::RecordSpec& json_spec(std::type_identity<IncomingImage>) {
  static const base::json::RecordSpec spec = base::json::record<IncomingImage>(
      "IncomingImage", {
                           base::json::field("mime", &IncomingImage::mime).defaulted(),
                           base::json::field("data_base64", &IncomingImage::data_base64).defaulted(),
                           base::json::field("path", &IncomingImage::path),
                       });
  return spec;
}

const base::json::RecordSpec& json_spec(std::type_identity<IncomingFile>) {
  static const base::json::RecordSpec spec = base::json::record<IncomingFile>(
      "IncomingFile", {
                          base::json::field("name", &IncomingFile::name),
                          base::json::field("data_base64", &IncomingFile::data_base64).defaulted(),
                          base::json::field("path", &IncomingFile::path),
                      });
  return spec;
}

// The element types of images and files have their own tables above. For example,
// {"session_id":"s1","text":"hi"} gives a Req with two empty lists, while leaving out text is an
// error.
const base::json::RecordSpec& json_spec(std::type_identity<Req>) {
  static const base::json::RecordSpec spec =
      base::json::record<Req>("Req", {
                                         base::json::field("session_id", &Req::session_id),
                                         base::json::field("text", &Req::text),
                                         base::json::field("images", &Req::images).defaulted(),
                                         base::json::field("files", &Req::files).defaulted(),
                                     });
  return spec;
}

// Neither field is defaulted, so both must be present; an empty text still counts as present.
const base::json::RecordSpec& json_spec(std::type_identity<ChatMsgIn>) {
  static const base::json::RecordSpec spec =
      base::json::record<ChatMsgIn>("ChatMsgIn", {
                                                     base::json::field("role", &ChatMsgIn::role),
                                                     base::json::field("content", &ChatMsgIn::content),
                                                 });
  return spec;
}

base::JsonResult<Req> decode_req(base::JsonReader& reader) { return base::json::decode<Req>(reader); }

base::JsonResult<IncomingImage> decode_incoming_image(base::JsonReader& reader) {
  return base::json::decode<IncomingImage>(reader);
}

base::JsonResult<IncomingFile> decode_incoming_file(base::JsonReader& reader) {
  return base::json::decode<IncomingFile>(reader);
}

base::JsonResult<Req> parse_req_text(std::string_view text) { return base::json::parse_text<Req>(text); }

base::JsonResult<IncomingImage> decode_incoming_image_value(const base::Json& value) {
  return base::json::decode_value<IncomingImage>(value);
}

base::JsonResult<IncomingFile> decode_incoming_file_value(const base::Json& value) {
  return base::json::decode_value<IncomingFile>(value);
}

base::JsonResult<ChatMsgIn> decode_chat_msg_in_value(const base::Json& value) {
  return base::json::decode_value<ChatMsgIn>(value);
}

// An empty array gives an empty list, which is a success and distinct from the error for a
// non-array.
base::JsonResult<std::vector<IncomingImage>> incoming_image_list_from_value(const base::Json& value) {
  return base::json::decode_value<std::vector<IncomingImage>>(value);
}

base::JsonResult<std::vector<IncomingFile>> incoming_file_list_from_value(const base::Json& value) {
  return base::json::decode_value<std::vector<IncomingFile>>(value);
}

base::JsonResult<std::vector<ChatMsgIn>> chat_msg_in_list_from_value(const base::Json& value) {
  return base::json::decode_value<std::vector<ChatMsgIn>>(value);
}

}  // namespace app::local_store
