/*
 * Converts chat requests between JSON and records, driven by one field table per record type.
 * Whole request texts, parsed message arrays and the writer all rely on the same ChatMessage
 * table, so a changed field affects reading and writing together.
 */
#include "net/chat_request.hpp"

#include "base/json_reader.hpp"
#include "base/json_record.hpp"

namespace net {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<ChatMessage>) {
  // Built on the first call and kept for the process, so the returned reference stays valid.
  static const json::RecordSpec spec =
      json::record<ChatMessage>("ChatMessage", {
                                                   json::field("role", &ChatMessage::role),
                                                   json::field("content", &ChatMessage::content).defaulted(),
                                               });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<ChatRequest>) {
  // The order of the fields is also the order of values in the array form; moving one changes what
  // such a request means.
  static const json::RecordSpec spec =
      json::record<ChatRequest>("ChatRequest", {
                                                   json::field("model", &ChatRequest::model).defaulted(),
                                                   json::field("messages", &ChatRequest::messages),
                                                   json::field("temperature", &ChatRequest::temperature),
                                                   json::field("max_tokens", &ChatRequest::max_tokens),
                                                   json::field("stream", &ChatRequest::stream).defaulted(),
                                               });
  return spec;
}

base::JsonResult<ChatRequest> read_chat_request(std::string_view bytes) {
  base::JsonReader reader(bytes);
  // Set before decoding, since members are skipped while it runs.
  reader.bound_skipped_values();
  auto request = json::decode<ChatRequest>(reader);
  // Runs only after a successful decode, so a decode error is returned unchanged.
  if (request && !reader.finish()) return std::unexpected(reader.take_error());
  return request;
}

base::JsonResult<std::vector<ChatMessage>> chat_messages_of(const base::Json& value) {
  return json::decode_value<std::vector<ChatMessage>>(value);
}

base::Json chat_messages_value(const std::vector<ChatMessage>& messages) { return json::to_value(messages); }

}  // namespace net
