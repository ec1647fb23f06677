/*
 * Finds the first place, at or after an offset, where one of a small set of literal texts stands,
 * with ASCII letter case ignored if asked. make() normalizes the texts and, when the processor has
 * AVX2, builds nibble tables; find() then picks the table scan, memmem or an SSE2 scan. Both
 * vector scans only propose candidates in rising order, and holds_text() decides each one. The
 * places too near the end for a full vector load are tried one by one.
 */
#include "agent/tools/literal_scan.hpp"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace agent::tools::literal_scan_detail {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Asked of the processor once and then remembered, since make() consults it for every scan it
// builds.
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") != 0;
  return yes;
}

using Table = std::array<unsigned char, 32>;

// The places from `from` on where the first `M` bytes could be those of a text, by the nibble
// tables; `check(pos, texts)` decides each (texts: the set the tables allow there) and answers
// whether the search ends. Returns the first place after the last one examined.
template <std::size_t M, class Check>
__attribute__((target("avx2"))) std::size_t teddy_scan(std::string_view text, std::size_t from,
                                                       const std::array<Table, 3>& low,
                                                       const std::array<Table, 3>& high, std::size_t& found,
                                                       Check&& check) {
  const std::size_t n = text.size();
  const char* data = text.data();
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo[M];
  __m256i hi[M];
  for (std::size_t k = 0; k < M; ++k) {
    lo[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low[k].data()));
    hi[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high[k].data()));
  }
  alignas(32) unsigned char sets[32];
  std::size_t i = from;
  // The last load starts at i + M - 1 and reads 32 bytes, so it must end within the text: with M =
  // 3, a text of 34 bytes gets one round from 0, one of 33 none.
  while (i + 32 + M - 1 <= n) {
    __m256i res = _mm256_set1_epi8(-1);
    for (std::size_t k = 0; k < M; ++k) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + k));
      const __m256i l = _mm256_shuffle_epi8(lo[k], _mm256_and_si256(b, nibble));
      // AVX2 has no byte-wise shift; the 16-bit shift drags in bits of the neighbouring byte, and
      // the nibble mask removes them.
      const __m256i h = _mm256_shuffle_epi8(hi[k], _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble));
      // Bit j survives only if all M bytes fit text j, so the prefixes of different texts never
      // mix.
      res = _mm256_and_si256(res, _mm256_and_si256(l, h));
    }
    // The comparison marks places whose set is empty; inverted, the mask has a one for each
    // candidate.
    auto mask = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(res, zero)));
    if (mask != 0) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(sets), res);
      while (mask != 0) {
        const unsigned p = static_cast<unsigned>(__builtin_ctz(mask));
        if (check(i + p, sets[p])) {
          found = i + p;
          return i + p;
        }
        mask &= mask - 1;
      }
    }
    i += 32;
  }
  // No place before i matched; the caller goes on from here, which is `from` itself when the text
  // was too short for a round.
  return i;
}

}  // namespace agent::tools::literal_scan_detail

namespace agent::tools {

namespace ls = literal_scan_detail;

// Answers nullopt for a set this scan cannot search exactly, so the caller needs another way to
// match it.
std::optional<LiteralScan> LiteralScan::make(std::vector<std::string> texts, bool fold) {
  if (texts.empty() || texts.size() > kMaxTexts) return std::nullopt;
  std::size_t shortest = SIZE_MAX;
  for (auto& t : texts) {
    if (t.empty()) return std::nullopt;
    shortest = std::min(shortest, t.size());
    if (!fold) continue;
    for (char& c : t) {
      if ((static_cast<unsigned char>(c) & 0x80) != 0) return std::nullopt;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // In Unicode, k and s also have case partners outside ASCII (U+212A and U+017F), which a
      // one-byte comparison would miss.
      if (c == 'k' || c == 's') return std::nullopt;
    }
  }
  // Both vector scans compare at least two leading bytes of each text; only a single plain text,
  // which memmem can take, may be shorter.
  if ((texts.size() > 1 || fold) && shortest < 2) return std::nullopt;
  LiteralScan scan;
  scan.texts_ = std::move(texts);
  scan.fold_ = fold;
  // A single plain text shorter than three bytes is left to memmem.
  if (ls::has_avx2() && (scan.texts_.size() > 1 || fold || shortest >= 3)) {
    scan.prefix_ = std::min<std::size_t>(3, shortest);
    for (std::size_t j = 0; j < scan.texts_.size(); ++j) {
      // Each text owns one bit of a table byte, which leaves room for eight texts.
      const auto bit = static_cast<unsigned char>(1U << j);
      for (std::size_t k = 0; k < scan.prefix_; ++k) {
        const char c = scan.texts_[j][k];
        for (const char v : {c, fold && ls::is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c}) {
          const auto b = static_cast<unsigned char>(v);
          // The shuffle looks up within each 16-byte half separately, so both halves hold the same
          // table. For 'a' (0x61), entry 1 of the low table and entry 6 of the high one get the
          // bit; folding adds entry 4 for 'A' (0x41).
          for (std::size_t lane : {0U, 16U}) {
            scan.low_[k][lane + (b & 0x0F)] |= bit;
            scan.high_[k][lane + (b >> 4)] |= bit;
          }
        }
      }
    }
  }
  return scan;
}

// With folding, relies on make() having lowered the texts.
bool LiteralScan::holds_text(std::string_view text, std::size_t pos, std::size_t j) const {
  const std::string& t = texts_[j];
  if (pos + t.size() > text.size()) return false;
  if (!fold_) return std::memcmp(text.data() + pos, t.data(), t.size()) == 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const char c = text[pos + k];
    // The case bit is forced only against a letter; otherwise '[' (0x5B) would pass for '{'
    // (0x7B).
    if (ls::is_lower(t[k]) ? static_cast<char>(c | 0x20) != t[k] : c != t[k]) return false;
  }
  return true;
}

bool LiteralScan::holds_at(std::string_view text, std::size_t pos) const {
  for (std::size_t j = 0; j < texts_.size(); ++j) {
    if (holds_text(text, pos, j)) return true;
  }
  return false;
}

std::size_t LiteralScan::find(std::string_view text, std::size_t from) const {
  const std::size_t n = text.size();
  // Also keeps n - from below from wrapping around.
  if (from >= n) return std::string_view::npos;
  if (prefix_ > 0) return find_avx2(text, from);
  if (texts_.size() == 1 && !fold_) {
    const void* hit = ::memmem(text.data() + from, n - from, texts_[0].data(), texts_[0].size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  }
  return find_sse2(text, from);
}

std::size_t LiteralScan::find_avx2(std::string_view text, std::size_t from) const {
  const auto check = [&](std::size_t pos, unsigned char set) {
    // Tries only the texts whose bits are set, dropping the lowest bit each round.
    for (; set != 0; set &= static_cast<unsigned char>(set - 1)) {
      if (holds_text(text, pos, static_cast<std::size_t>(__builtin_ctz(set)))) return true;
    }
    return false;
  };
  std::size_t found = std::string_view::npos;
  // Every text has at least prefix_ bytes, which is 2 or 3.
  const std::size_t rest = prefix_ == 3 ? ls::teddy_scan<3>(text, from, low_, high_, found, check)
                                        : ls::teddy_scan<2>(text, from, low_, high_, found, check);
  if (found != std::string_view::npos) return found;
  for (std::size_t i = rest; i < text.size(); ++i) {
    if (holds_at(text, i)) return i;
  }
  return std::string_view::npos;
}

std::size_t LiteralScan::find_sse2(std::string_view text, std::size_t from) const {
  const std::size_t n = text.size();
  // Candidates: places where the first two bytes of a text stand (letters folded as asked),
  // sixteen places at a time; each is then checked in full.
  const std::size_t count = texts_.size();
  __m128i first[kMaxTexts];
  __m128i second[kMaxTexts];
  __m128i last[kMaxTexts];
  bool fold_first[kMaxTexts];
  bool fold_second[kMaxTexts];
  bool fold_last[kMaxTexts];
  std::size_t longest = 0;
  for (std::size_t j = 0; j < count; ++j) {
    first[j] = _mm_set1_epi8(texts_[j][0]);
    // A second byte exists: make() lets one-byte texts through only as a single plain text, which
    // find() gives to memmem.
    second[j] = _mm_set1_epi8(texts_[j][1]);
    last[j] = _mm_set1_epi8(texts_[j].back());
    fold_first[j] = fold_ && ls::is_lower(texts_[j][0]);
    fold_second[j] = fold_ && ls::is_lower(texts_[j][1]);
    fold_last[j] = fold_ && ls::is_lower(texts_[j].back());
    longest = std::max(longest, texts_[j].size());
  }
  const __m128i case_bit = _mm_set1_epi8(0x20);
  std::size_t i = from;
  // The last bytes of the texts are compared too, which keeps most false candidates out.
  while (i + 15 + longest <= n) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1));
    const __m128i l0 = _mm_or_si128(b0, case_bit);
    const __m128i l1 = _mm_or_si128(b1, case_bit);
    __m128i any = _mm_setzero_si128();
    for (std::size_t j = 0; j < count; ++j) {
      const __m128i hit0 = _mm_cmpeq_epi8(fold_first[j] ? l0 : b0, first[j]);
      const __m128i hit1 = _mm_cmpeq_epi8(fold_second[j] ? l1 : b1, second[j]);
      const __m128i tail =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + texts_[j].size() - 1));
      const __m128i hit_last = _mm_cmpeq_epi8(fold_last[j] ? _mm_or_si128(tail, case_bit) : tail, last[j]);
      // Which text matched is lost here, so holds_at() tries them all.
      any = _mm_or_si128(any, _mm_and_si128(_mm_and_si128(hit0, hit1), hit_last));
    }
    int mask = _mm_movemask_epi8(any);
    while (mask != 0) {
      const std::size_t pos = i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      if (holds_at(text, pos)) return pos;
      mask &= mask - 1;
    }
    i += 16;
  }
  // Texts that would run past the end are refused by holds_text().
  for (; i < n; ++i) {
    if (holds_at(text, i)) return i;
  }
  return std::string_view::npos;
}

}  // namespace agent::tools
