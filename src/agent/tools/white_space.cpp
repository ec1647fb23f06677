#include "agent/tools/white_space.hpp"

#include <cstddef>
#include <utility>

namespace agent::white_space_detail {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The character that starts at `i` and its length; a byte that starts no sequence reads as U+FFFD.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) return {b < 0x80 ? char32_t(b) : char32_t(0xFFFD), 1};  // a stray byte is no space
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

}  // namespace agent::white_space_detail

namespace agent {

std::string_view trim_white_space(std::string_view text) {
  namespace wsd = white_space_detail;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, n] = wsd::decode_at(text, begin);
    if (!wsd::is_white(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    const auto [c, n] = wsd::decode_at(text, start);
    if (start + n != end || !wsd::is_white(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace agent
