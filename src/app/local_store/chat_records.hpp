// Records that reach the back end from outside and are only read: a user turn for an agent
// session (`Req`, the body of the workbench's streaming route), its attached images and files,
// and one message of a model chat (`ChatMsgIn`). Strings are not looked into: base64 is not
// decoded, paths are not checked, roles are not compared with any list.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json_fwd.hpp"

namespace app::local_store {

struct IncomingImage {
  std::string mime;                 // empty when absent
  std::string data_base64;          // empty when absent
  std::optional<std::string> path;  // absent or null: none
  bool operator==(const IncomingImage&) const = default;
};

struct IncomingFile {
  std::string name;  // required
  std::string data_base64;
  std::optional<std::string> path;
  bool operator==(const IncomingFile&) const = default;
};

struct Req {
  std::string session_id;  // required
  std::string text;        // required
  std::vector<IncomingImage> images;
  std::vector<IncomingFile> files;
  bool operator==(const Req&) const = default;
};

struct ChatMsgIn {
  std::string role;     // required
  std::string content;  // required
  bool operator==(const ChatMsgIn&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<IncomingImage>);
const base::json::RecordSpec& json_spec(std::type_identity<IncomingFile>);
const base::json::RecordSpec& json_spec(std::type_identity<Req>);
const base::json::RecordSpec& json_spec(std::type_identity<ChatMsgIn>);

// Text readers, positioned before the value.
base::JsonResult<Req> decode_req(base::JsonReader& reader);
base::JsonResult<IncomingImage> decode_incoming_image(base::JsonReader& reader);
base::JsonResult<IncomingFile> decode_incoming_file(base::JsonReader& reader);
// A whole document: the record, then only whitespace.
base::JsonResult<Req> parse_req_text(std::string_view text);

// Readers of parsed values (no positions in their errors).
base::JsonResult<IncomingImage> decode_incoming_image_value(const base::Json& value);
base::JsonResult<IncomingFile> decode_incoming_file_value(const base::Json& value);
base::JsonResult<ChatMsgIn> decode_chat_msg_in_value(const base::Json& value);

// A parsed JSON array of records; anything else (null included) is the invalid-type error.
base::JsonResult<std::vector<IncomingImage>> incoming_image_list_from_value(const base::Json& value);
base::JsonResult<std::vector<IncomingFile>> incoming_file_list_from_value(const base::Json& value);
base::JsonResult<std::vector<ChatMsgIn>> chat_msg_in_list_from_value(const base::Json& value);

}  // namespace app::local_store
