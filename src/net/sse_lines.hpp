// The line framing of a server-sent event stream: bytes are held until a line feed, each whole
// line is then decoded on its own (a character split across network pieces arrives whole; only
// bytes that are really invalid become U+FFFD) and trimmed of Unicode white space (so a CRLF
// ending goes too). Lines that begin with "data:" give their payload, trimmed again; every other
// line (blank, "event:", "id:", "retry:", comments) and an empty payload are skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace net {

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

// `text` without Unicode white space (the White_Space property) at both ends.
using base::trim_unicode_space;

}  // namespace net
