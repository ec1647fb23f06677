// Rendering a conversation's event log into the request the model sees.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/core/event_log.hpp"
#include "agent/core/tool_definition.hpp"

namespace agent {

struct InlineImage {
  std::string mime;
  std::string data;  // base64
  bool operator==(const InlineImage&) const = default;
};

namespace request_message {
struct User {
  std::string text;
  std::vector<ImageRef> images;
  std::vector<FileRef> files;
  std::vector<InlineImage> inline_images;
  bool operator==(const User&) const = default;
};
struct Assistant {
  std::optional<std::string> text;
  std::vector<ToolCall> tool_calls;
  bool operator==(const Assistant&) const = default;
};
struct ToolReply {
  Json content;
  std::string call_id;
  bool operator==(const ToolReply&) const = default;
};
}  // namespace request_message

struct RequestMessage
    : std::variant<request_message::User, request_message::Assistant, request_message::ToolReply> {
  using User = request_message::User;
  using Assistant = request_message::Assistant;
  using ToolReply = request_message::ToolReply;
  using variant::variant;
};

struct ModelRequest {
  std::vector<RequestMessage> messages;
  std::vector<ToolSpec> tools;
  std::optional<std::string> system;
};

// The latest compaction's summary first, then the events after its cut-off: user messages, and
// model messages each followed by the replies to its calls in their order (a call left without a
// result before the next model message answered as interrupted); a result that answers no call of
// the model message before it stands where it lies.
// An output named by a pruning recorded after it is replaced by a note. Changes nothing in the
// conversation.
ModelRequest event_log_render(const Conversation& conversation, std::vector<ToolSpec> tools);

}  // namespace agent
