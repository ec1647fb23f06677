/*
 * Recognises the closing message of an agent's stream inside an event and works out a key for
 * holding it without displacing a different answer. held_stream_id is the filter the others build
 * on: the message body is JSON text within JSON, so it is parsed a second time, and anything
 * unsuitable yields an empty id. Colliding keys get a "~number" suffix that starts at the
 * message's timestamp and counts up.
 */
#include "app/connection/closing_keys.hpp"

#include <nlohmann/json.hpp>

#include "app/connection/event_members.hpp"
#include "base/json_reader.hpp"

namespace app::connection {

std::string message_id(const base::Json& msg) {
  if (!msg.is_object()) return {};
  auto it = msg.find("id");
  if (it == msg.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string held_message_id(const base::Json& event) {
  if (!event.is_object()) return {};
  auto msg = event.find("msg");
  if (msg == event.end()) return {};
  return message_id(*msg);
}

std::string held_stream_id(const base::Json& event) {
  if (!event.is_object()) return {};
  const auto msg = event.find("msg");
  if (msg == event.end() || !msg->is_object()) return {};
  const auto type = msg->find("typeUrl");
  const auto text = msg->find("body");
  if (type == msg->end() || *type != kAgentDeltaTypeUrl || text == msg->end() || !text->is_string())
    return {};
  auto body = base::parse_json_text(text->get_ref<const std::string&>(), &base::decode_json_value);
  if (!body || !body->is_object()) return {};
  const auto done = body->find("done");
  // Only the JSON boolean true closes a stream; a 1 or the string "true" does not.
  if (done == body->end() || *done != true) return {};
  std::string stream = string_member(*body, "streamId");
  // The delegate's streams are answered as sent messages of its own, not stored as a reply.
  if (stream.starts_with(kDelegateStreamPrefix)) return {};
  return stream;
}

std::optional<Closing> closing_of(std::string_view event_text) {
  auto event = base::parse_json_text(event_text, &base::decode_json_value);
  if (!event) return std::nullopt;
  std::string stream = held_stream_id(*event);
  if (stream.empty()) return std::nullopt;
  const auto& msg = (*event)["msg"];
  // No checks are needed on this parse: a non-empty stream id already means that the body is a
  // string holding a JSON object.
  auto body = base::parse_json_text(msg["body"].get_ref<const std::string&>(), &base::decode_json_value);
  return Closing{message_id(msg), std::move(stream), string_member(*body, "text")};
}

void hand_under(base::Json& event, const std::string& stream) {
  // The event must already have a "msg" object with a string "body", since get_ref throws on any
  // other type.
  auto& msg = event["msg"];
  auto body = base::parse_json_text(msg["body"].get_ref<const std::string&>(), &base::decode_json_value);
  if (!body || !body->is_object()) return;
  (*body)["streamId"] = stream;
  // The replace handler turns invalid UTF-8 into the replacement character, where the default
  // would throw.
  msg["body"] = body->dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// The page's name for an answer whose id was taken, and the hold's for an answer whose stream id a
// held one has.
std::string_view renamed_stream(std::string_view id) {
  // "s1~170" gives "s1"; "s1", "~170", "s1~" and "s1~17x" all give an empty result, meaning no
  // suffix was added.
  const auto tilde = id.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == id.size()) return {};
  if (id.find_first_not_of("0123456789", tilde + 1) != std::string_view::npos) return {};
  return id.substr(0, tilde);
}

std::uint64_t message_ts(const base::Json& event) {
  const auto msg = event.find("msg");
  if (msg == event.end() || !msg->is_object()) return 0;
  const auto ts = msg->find("ts");
  // A missing, negative or non-integer timestamp becomes 0, so suffixes then count from "~0".
  return ts != msg->end() && ts->is_number_unsigned() ? ts->get<std::uint64_t>() : 0;
}

// A repeat of a held answer (its own message id) is held under the key it has.
std::string free_closing_key(const std::string& stream, const std::string& answer, std::uint64_t ts,
                             const HeldText& held_text) {
  std::string key = stream;
  for (;;) {
    const auto text = held_text(key);
    if (!text) return key;
    const auto held = closing_of(*text);
    // A held text that is no closing message also ends the search, and its key is returned.
    if (!held || held->answer == answer) return key;
    // Built from the stream id each time, so suffixes never stack: with `ts` 100 the tries are
    // "s1", "s1~100", "s1~101".
    key = stream + "~" + std::to_string(ts++);
  }
}

std::string fresh_closing_key(const base::Json& event, const std::function<bool(const std::string&)>& taken) {
  const std::string stream = held_stream_id(event);
  // An earlier suffix is replaced, not extended: "s1~100" with timestamp 200 becomes "s1~200".
  const std::string base_stream(renamed_stream(stream).empty() ? stream : renamed_stream(stream));
  std::uint64_t ts = message_ts(event);
  std::string fresh;
  do {
    // Unlike free_closing_key, this never offers the bare stream id, and it repeats until `taken`
    // returns false.
    fresh = base_stream + "~" + std::to_string(ts++);
  } while (taken(fresh));
  return fresh;
}

}  // namespace app::connection
