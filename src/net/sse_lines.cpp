#include "net/sse_lines.hpp"

#include <cstring>

#include "base/bytes.hpp"
#include "base/lossy_utf8.hpp"

namespace net {

namespace sse_lines_detail {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `at` and its length; text here is always valid UTF-8.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& out) {
  const auto b = static_cast<unsigned char>(text[at]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (at + len > text.size()) len = text.size() - at;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  out = c;
  return len;
}

// Where the code point that ends just before `end` starts.
std::size_t start_before(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace sse_lines_detail

std::string_view trim_unicode_space(std::string_view text) {
  namespace d = sse_lines_detail;
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = d::decode_at(text, begin, c);
    if (!d::is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = d::start_before(text, end);
    char32_t c = 0;
    d::decode_at(text, start, c);
    if (!d::is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool SseLines::feed(std::string_view chunk, const std::function<bool(std::string_view payload)>& on_data) {
  std::size_t scan_from = buffer_.size();
  buffer_.append(chunk);
  std::size_t line_start = 0;
  for (;;) {
    const void* found = std::memchr(buffer_.data() + scan_from, '\n', buffer_.size() - scan_from);
    if (found == nullptr) break;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
    const std::string line =
        base::lossy_utf8(base::as_bytes(std::string_view(buffer_.data() + line_start, end - line_start)));
    line_start = scan_from = end + 1;
    const std::string_view trimmed = trim_unicode_space(line);
    if (!trimmed.starts_with("data:")) continue;
    const std::string_view payload = trim_unicode_space(trimmed.substr(5));
    if (payload.empty()) continue;
    if (!on_data(payload)) {
      buffer_.clear();
      return false;
    }
  }
  buffer_.erase(0, line_start);
  return true;
}

}  // namespace net
