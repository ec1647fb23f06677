/*
 * Cuts a byte stream into lines at line feeds and reads those lines as server-sent events. Both
 * readers go through sse_feed_lines, each with its own buffer that carries an unfinished line into
 * the next call. One hands on trimmed data payloads and can stop early; the other gathers fields
 * until a blank line completes an event. Chunks must arrive in stream order.
 */
#include "net/sse_lines.hpp"

#include <cstring>

#include "base/bytes.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace net {

bool sse_feed_lines(std::string& buffer, std::string_view chunk,
                    const std::function<bool(std::string_view line)>& on_line) {
  // Bytes held from earlier calls contain no line feed, so the search starts at the new chunk.
  std::size_t scan_from = buffer.size();
  buffer.append(chunk);
  std::size_t line_start = 0;
  for (;;) {
    const void* found = std::memchr(buffer.data() + scan_from, '\n', buffer.size() - scan_from);
    if (found == nullptr) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
    const std::string_view line(buffer.data() + line_start, end - line_start);
    line_start = scan_from = end + 1;
    if (!on_line(line)) {
      buffer.clear();
      return false;
    }
  }
  // Consumed lines go in one erase after the loop, since the views given to on_line point into the
  // buffer.
  buffer.erase(0, line_start);
  return true;
}

bool SseLines::feed(std::string_view chunk, const std::function<bool(std::string_view payload)>& on_data) {
  return sse_feed_lines(buffer_, chunk, [&](std::string_view raw) {
    const std::string line = base::lossy_utf8(base::as_bytes(raw));
    const std::string_view trimmed = trim_unicode_space(line);
    if (!trimmed.starts_with("data:")) return true;
    // The payload points into the local decoded line, so on_data must copy what it wants to keep.
    const std::string_view payload = trim_unicode_space(trimmed.substr(5));
    if (payload.empty()) return true;
    return on_data(payload);
  });
}

void SseEventParser::feed(std::string_view chunk, const std::function<void(SseEvent event)>& on_event) {
  sse_feed_lines(buffer_, chunk, [&](std::string_view raw) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = base::lossy_utf8(base::as_bytes(raw));
    if (line.empty()) {
      if (has_data_ || !type_.empty() || retry_ || id_seen_) {
        SseEvent event;
        event.type = type_.empty() ? "message" : std::move(type_);
        event.data = std::move(data_);
        event.id = last_id_;
        event.retry_ms = retry_;
        on_event(std::move(event));
      }
      type_.clear();
      data_.clear();
      has_data_ = false;
      // last_id_ survives this reset, so later events still carry it.
      id_seen_ = false;
      retry_.reset();
      return true;
    }
    if (line.front() == ':') return true;
    const auto colon = line.find(':');
    const std::string_view field = std::string_view(line).substr(0, colon);
    std::string_view value;
    if (colon != std::string::npos) {
      value = std::string_view(line).substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "event") {
      type_ = value;
    } else if (field == "data") {
      // has_data_, not data_.empty(), decides: two empty data lines must give one line feed.
      if (has_data_) data_ += '\n';
      data_ += value;
      has_data_ = true;
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) {
        last_id_ = std::string(value);
        id_seen_ = true;
      }
    } else if (field == "retry") {
      // At most 18 digits pass, which fits 64 bits, so stoull cannot throw.
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos &&
          value.size() < 19)
        retry_ = std::stoull(std::string(value));
    }
    return true;
  });
}

}  // namespace net
