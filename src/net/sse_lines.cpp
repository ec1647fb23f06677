#include "net/sse_lines.hpp"

#include <cstring>

#include "base/bytes.hpp"
#include "base/lossy_utf8.hpp"
#include "base/utf8.hpp"

namespace net {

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
