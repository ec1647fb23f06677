// The keys a streamed answer's closing piece is held under. The page keeps only the last state of a
// streamed model answer and stores the whole answer once, under the stream id, when the closing
// piece (done) comes; so only the closing piece is held, as a message under its stream id: it
// carries the whole text. The stream id is the page's choice: a new answer may come under the id
// of one still held, and is then held (and handed again) under "<stream id>~<its milliseconds>",
// the form the page gives an answer whose id was taken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace app::connection {

// The type of a streamed model answer's pieces.
inline constexpr std::string_view kAgentDeltaTypeUrl = "quorvel.agent.delta.v1";
// Set (true) in a streamed answer's closing piece as it is held: what the page is handed again.
inline constexpr std::string_view kHandedAgainKey = "again";
// Streams of the delegate's answers: the page sends their final text as a message of its own.
inline constexpr std::string_view kDelegateStreamPrefix = "delegate:";

// The id of a message object, or "" when it has none.
std::string message_id(const base::Json& msg);
// The message id of a "message" event, or "" when it has none.
std::string held_message_id(const base::Json& event);
// The stream id of a streamed answer's closing piece that the page stores, or "" for any other event.
std::string held_stream_id(const base::Json& event);

// A held closing piece of a streamed answer: its own message id, the stream id it is handed under
// and the answer's whole text.
struct Closing {
  std::string answer;
  std::string stream;
  std::string text;
};
// The closing piece an event's JSON text is, if it is one.
std::optional<Closing> closing_of(std::string_view event_text);
// The closing piece `event` handed again under the stream id `stream`.
void hand_under(base::Json& event, const std::string& stream);
// "<stream id>~<milliseconds>": the stream id it renames, else "".
std::string_view renamed_stream(std::string_view id);
// The milliseconds of an event's message, 0 when it has none.
std::uint64_t message_ts(const base::Json& event);

// The event text held under a key, if any.
using HeldText = std::function<std::optional<std::string>(const std::string& key)>;
// The key the closing piece `answer` (its message id) of `stream` is held under: the stream id
// when it is free or holds this answer already, else "<stream id>~<ts>" counting up from `ts` to
// the first that is.
std::string free_closing_key(const std::string& stream, const std::string& answer, std::uint64_t ts,
                             const HeldText& held_text);
// A key of its own for the closing piece `event` (held under another): "<its stream>~<ts>" from
// the message's milliseconds up, the first that `taken` does not hold.
std::string fresh_closing_key(const base::Json& event, const std::function<bool(const std::string&)>& taken);

}  // namespace app::connection
