// The chat-completion request as OpenAI-compatible clients send it, read strictly: the chat path
// inspects it before it forwards the body (which it sends on as received, not rewritten from
// this record).
//
// Forms: an object (members in any order, unknown ones skipped, a repeated one refused) or an
// array of the members' values in the order below. "messages" is required; "model" and "content"
// default to empty text, "stream" to false; "temperature" and "max_tokens" are absent when null.
// Arrays and objects nested 128 deep or more are refused, also inside skipped members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_fwd.hpp"

namespace net {

struct ChatMessage {
  std::string role;
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  bool stream = false;
};

const base::json::RecordSpec& json_spec(std::type_identity<ChatMessage>);
const base::json::RecordSpec& json_spec(std::type_identity<ChatRequest>);

// The whole text is one request; errors carry line and column.
base::JsonResult<ChatRequest> read_chat_request(std::string_view bytes);

// A parsed "messages" value (an array of messages); errors have no position.
base::JsonResult<std::vector<ChatMessage>> chat_messages_of(const base::Json& value);

// The messages as [{"role", "content"}, ...].
base::Json chat_messages_value(const std::vector<ChatMessage>& messages);

}  // namespace net
