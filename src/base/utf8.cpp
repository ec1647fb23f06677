#include "base/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <utility>

namespace base {

bool is_valid_utf8(ByteView text) {
  const std::uint8_t* p = text.data();
  const std::uint8_t* const end = p + text.size();
  while (p < end) {
    // ASCII runs, sixteen bytes at a time; a block with a high bit set moves straight to its
    // first byte that is not ASCII.
#ifdef __SSE2__
    while (end - p >= 16) {
      const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (high != 0) {
        p += __builtin_ctz(static_cast<unsigned>(high));
        break;
      }
      p += 16;
    }
#else
    while (end - p >= 8) {
      std::uint64_t block = 0;
      std::memcpy(&block, p, 8);
      const std::uint64_t high = block & 0x8080808080808080ULL;
      if (high != 0) {
        p += __builtin_ctzll(high) / 8;
        break;
      }
      p += 8;
    }
#endif
    while (p < end && *p < 0x80) ++p;
    // A run of multi-byte sequences, checked one after another before looking for ASCII again.
    while (p < end && *p >= 0x80) {
      const unsigned char b = *p;
      std::ptrdiff_t need = 0;
      unsigned char lo = 0x80;
      unsigned char hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      } else {
        return false;
      }
      if (end - p <= need) return false;
      if (p[1] < lo || p[1] > hi) return false;
      if (need >= 2 && (p[2] & 0xC0) != 0x80) return false;
      if (need == 3 && (p[3] & 0xC0) != 0x80) return false;
      p += need + 1;
    }
  }
  return true;
}

namespace utf8_detail {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `pos` and its length; length 0 for a byte that does not start a
// well-formed sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
  } else {
    return {0, 0};
  }
  if (pos + len > s.size()) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

// The start of the code point that ends at `end` (exclusive).
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t pos = end - 1;
  while (pos > 0 && end - pos < 4 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace utf8_detail

std::string_view trim_unicode_space(std::string_view text) {
  namespace d = utf8_detail;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = d::decode_at(text, begin);
    if (len == 0 || !d::is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = d::start_before(text, end);
    auto [c, len] = d::decode_at(text, start);
    if (len == 0 || start + len != end || !d::is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace base

namespace base {

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  namespace d = utf8_detail;
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [c, len] = d::decode_at(text, pos);
    if (len != 0 && d::is_white_space(c)) {
      if (pos > start) words.push_back(text.substr(start, pos - start));
      pos += len;
      start = pos;
    } else {
      pos += len == 0 ? 1 : len;
    }
  }
  if (pos > start) words.push_back(text.substr(start, pos - start));
  return words;
}

}  // namespace base
