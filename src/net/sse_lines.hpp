// The line framing of a server-sent event stream: bytes are held until a line feed, each whole
// line is then decoded on its own (a character split across network pieces arrives whole; only
// bytes that are really invalid become U+FFFD) and trimmed of Unicode white space (so a CRLF
// ending goes too). Lines that begin with "data:" give their payload, trimmed again; every other
// line (blank, "event:", "id:", "retry:", comments) and an empty payload are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace net {

// The longest line a stream reader holds while it waits for the line feed; a longer one ends the
// stream with kSseLineTooLongText.
inline constexpr std::size_t kMaxSseLineBytes = std::size_t{16} << 20;
inline constexpr std::string_view kSseLineTooLongText = "读取流失败: 单行超过 16 MiB";

// Appends `chunk` to `buffer` and hands each complete line (the bytes before a line feed, as
// received) to `on_line`; false from it drops the rest and answers false.
bool sse_feed_lines(std::string& buffer, std::string_view chunk,
                    const std::function<bool(std::string_view line)>& on_line);

class SseLines {
 public:
  // Appends `chunk` and hands each complete "data:" payload to `on_data` in order. When `on_data`
  // answers false the rest of the buffer is dropped and feed answers false.
  bool feed(std::string_view chunk, const std::function<bool(std::string_view payload)>& on_data);

  // Bytes held after the last line feed (a last line without one is never handed on).
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// One dispatched event: its type ("message" unless named), its data lines joined by line feeds,
// the stream's last event id at dispatch, and the reconnection time it announced.
struct SseEvent {
  std::string type;
  std::string data;
  std::optional<std::string> id;
  std::optional<std::uint64_t> retry_ms;
};

// The event framing of a server-sent event stream over the same line splitter: "event", "data",
// "id" and "retry" fields, comments skipped, a blank line dispatching. A carriage return before
// the line feed is dropped; each line's invalid UTF-8 becomes U+FFFD. An event with no data is
// still dispatched when it named a type, an id or a retry time, so its id counts for resumption.
class SseEventParser {
 public:
  void feed(std::string_view chunk, const std::function<void(SseEvent event)>& on_event);

 private:
  std::string buffer_;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  bool id_seen_ = false;
  std::optional<std::string> last_id_;
  std::optional<std::uint64_t> retry_;
};

// `text` without Unicode white space (the White_Space property) at both ends.
using base::trim_unicode_space;

}  // namespace net
