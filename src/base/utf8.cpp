#include "base/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <utility>

namespace base {

namespace utf8_detail {

#if defined(__x86_64__)
// The check of Keiser and Lemire ("Validating UTF-8 in less than one instruction per byte"), 32
// bytes at a time: three nibble tables tell, for every byte and the one before it, which of the
// errors their pair could be; what is left is matched against where the third and fourth bytes
// of longer sequences must stand.
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // a continuation after ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // two continuations (only right as byte 3 or 4)
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

constexpr std::uint8_t kByte1High[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,  // 0xxx
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,                                           // 10xx
    kTooShort | kOverlong2,                              // 1100
    kTooShort,                                           // 1101
    kTooShort | kOverlong3 | kSurrogate,                 // 1110
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,  // 1111
};
constexpr std::uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // xxxx0000
    kCarry | kOverlong2,                            // xxxx0001
    kCarry,
    kCarry,
    kCarry | kTooLarge,  // xxxx0100
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,  // xxxx1101
    kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000,
};
constexpr std::uint8_t kByte2High[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,                                                                    // 0xxx
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,  // 1000
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                   // 1001
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // 1010
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // 1011
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,  // 11xx
};

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") != 0;
  return yes;
}

struct Avx2State {
  __m256i error;
  __m256i prev;             // the block before
  __m256i prev_incomplete;  // the block before ends inside a sequence
};

__attribute__((target("avx2"))) inline __m256i table(const std::uint8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// The block shifted by N bytes, the last N bytes of the block before coming first.
template <int N>
__attribute__((target("avx2"))) inline __m256i before(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline void check_block(Avx2State& s, __m256i input) {
  if (_mm256_movemask_epi8(input) == 0) {
    s.error = _mm256_or_si256(s.error, s.prev_incomplete);
    s.prev = input;
    s.prev_incomplete = _mm256_setzero_si256();
    return;
  }
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i prev1 = before<1>(input, s.prev);
  const __m256i b1_high =
      _mm256_shuffle_epi8(table(kByte1High), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
  const __m256i b1_low = _mm256_shuffle_epi8(table(kByte1Low), _mm256_and_si256(prev1, nibble));
  const __m256i b2_high =
      _mm256_shuffle_epi8(table(kByte2High), _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble));
  const __m256i flagged = _mm256_and_si256(_mm256_and_si256(b1_high, b1_low), b2_high);
  // Only bytes two after a lead of 111xxxxx or three after 1111xxxx may be continuations that
  // follow a continuation: those are the places where kTwoConts must be set.
  const __m256i third =
      _mm256_subs_epu8(before<2>(input, s.prev), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth =
      _mm256_subs_epu8(before<3>(input, s.prev), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must23 =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  s.error = _mm256_or_si256(s.error, _mm256_xor_si256(must23, flagged));
  // A block ends inside a sequence when one of its last three bytes leads more than remain.
  const __m256i max_end = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      -1, -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  s.prev_incomplete = _mm256_subs_epu8(input, max_end);
  s.prev = input;
}

__attribute__((target("avx2"))) bool is_valid_utf8_avx2(const std::uint8_t* p, std::size_t n) {
  Avx2State s{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    check_block(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    // Most text that is not UTF-8 shows it early.
    if ((i & 4095) == 0 && _mm256_testz_si256(s.error, s.error) == 0) return false;
  }
  // The rest, padded with NULs (a sequence cut at the end then lacks its continuations); an empty
  // rest still checks that the last block ends a sequence.
  alignas(32) std::uint8_t last[32] = {};
  std::memcpy(last, p + i, n - i);
  check_block(s, _mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  s.error = _mm256_or_si256(s.error, s.prev_incomplete);
  return _mm256_testz_si256(s.error, s.error) != 0;
}
#endif

bool is_valid_utf8_scalar(const std::uint8_t* p, const std::uint8_t* const end) {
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

}  // namespace utf8_detail

bool is_valid_utf8(ByteView text) {
#if defined(__x86_64__)
  if (text.size() >= 64 && utf8_detail::has_avx2())
    return utf8_detail::is_valid_utf8_avx2(text.data(), text.size());
#endif
  return utf8_detail::is_valid_utf8_scalar(text.data(), text.data() + text.size());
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

std::string_view trim_unicode_space_end(std::string_view text) {
  namespace d = utf8_detail;
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = d::start_before(text, end);
    auto [c, len] = d::decode_at(text, start);
    if (len == 0 || start + len != end || !d::is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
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
