#include "base/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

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

}  // namespace base
