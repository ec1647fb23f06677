#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace base {

bool is_valid_utf8(ByteView text) {
  const std::uint8_t* p = text.data();
  const std::uint8_t* const end = p + text.size();
  while (p < end) {
    // Plain ASCII is the common case; take it eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t block = 0;
      std::memcpy(&block, p, 8);
      if ((block & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // Range of the second byte and count of continuation bytes, by lead byte.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xbf;
    int tail = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
      tail = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      tail = 2;
      if (lead == 0xe0) lo = 0xa0;
      if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      tail = 3;
      if (lead == 0xf0) lo = 0x90;
      if (lead == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (end - p <= tail) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= tail; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += tail + 1;
  }
  return true;
}

}  // namespace base
