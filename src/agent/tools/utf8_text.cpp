/*
 * Decodes, counts and cuts text held as UTF-8 bytes. Decoding validates strictly, while the
 * newline count and the cut look only at byte patterns and accept any input. Counting uses SSE2
 * blocks of 16 bytes.
 */
#include "agent/tools/utf8_text.hpp"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace agent::tools {

bool decode_utf8(std::string_view text, std::u32string& out) {
  out.clear();
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      out.push_back(b);
      ++p;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // `min` is the smallest code point that needs this length. It exposes overlong forms: C0 80
    // decodes to 0, below 0x80, and is refused.
    if ((b & 0xE0) == 0xC0) {
      extra = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The lead byte and its `extra` followers must all fit, or the loop would read past the end.
    if (end - p <= extra) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      // E4 BD A0 goes from 4 to 0x13D and then to 0x4F60.
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    p += extra + 1;
  }
  return true;
}

std::size_t count_newlines(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  std::size_t count = 0;
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  // Per-byte counters (each compare adds one as -(-1)), summed before any can overflow.
  while (end - p >= 16) {
    __m128i counters = zero;
    // A byte counter gains at most one per block, so 255 blocks are the most it can hold without
    // wrapping.
    for (int k = 0; k < 255 && end - p >= 16; ++k, p += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(block, newline));
    }
    // Adds the 16 counters into two 64-bit halves, which are then summed.
    const __m128i sums = _mm_sad_epu8(counters, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; p < end; ++p) count += *p == '\n' ? 1 : 0;
  return count;
}

std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut falls just before a character's first byte.
    // For "a你b" and 2 the scan stops at byte 4, keeping "a你".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace agent::tools
