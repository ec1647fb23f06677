// The reader of one JSON-RPC message from an MCP server: a stdio line, a JSON answer to a post or
// an event's data. It is the strict reader with its nesting budget, so a message that reads nests
// at most 127 levels deep and can be written out again safely.
//
// A message that does not read gives the reader's text (with its position) and, when it still
// shows itself to be an answer ("result" or "error" before the failure, no "method", and an
// integer top-level "id"), the id it answers: that request can then fail at once with the reason
// instead of waiting for its time-out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace agent::mcp {

struct UnreadMessage {
  std::string reason;                   // the reader's text, "… at line L column C"
  std::optional<std::int64_t> answers;  // the request it answers, when that could be read
  bool operator==(const UnreadMessage&) const = default;
};

std::expected<base::Json, UnreadMessage> read_server_message(std::string_view text);

}  // namespace agent::mcp
