#include "agent/mcp/server_message.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"

namespace agent::mcp {

namespace server_message_detail {

// The integer at the reader, when it fits a signed 64-bit number; the value is consumed either way.
std::optional<std::int64_t> integer_value(base::JsonReader& reader) {
  const int c = reader.peek_value();
  if (c != '-' && (c < '0' || c > '9')) {
    (void)reader.skip_value();
    return std::nullopt;
  }
  base::JsonNumber number;
  if (!reader.parse_number(number)) return std::nullopt;
  if (number.kind == base::JsonNumber::Kind::Signed) return number.i;
  if (number.kind == base::JsonNumber::Kind::Unsigned && number.u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(number.u);
  return std::nullopt;
}

// Walks the top-level members of a message that failed to read, stepping over values without
// building them (no recursion), as far as the text allows.
std::optional<std::int64_t> answered_id(std::string_view text) {
  base::JsonReader reader(text);
  if (reader.peek_value() != '{' || !reader.enter()) return std::nullopt;
  std::optional<std::int64_t> id;
  bool answer = false;
  bool first = true;
  for (;;) {
    bool present = false;
    std::string_view key;
    if (!reader.next_key(first, present, key) || !present) break;
    const bool is_id = key == "id";
    const bool is_method = key == "method";
    const bool is_answer = key == "result" || key == "error";
    if (!reader.parse_colon()) break;
    if (is_method) return std::nullopt;
    if (is_answer) answer = true;
    if (is_id) {
      id = integer_value(reader);
      if (reader.error().message.empty()) continue;
      break;
    }
    if (!reader.skip_value()) break;
  }
  return answer ? id : std::nullopt;
}

}  // namespace server_message_detail

std::expected<base::Json, UnreadMessage> read_server_message(std::string_view text) {
  auto message = base::parse_json_text(text, base::decode_json_value);
  if (message) return std::move(*message);
  return std::unexpected(UnreadMessage{message.error().display(), server_message_detail::answered_id(text)});
}

}  // namespace agent::mcp
