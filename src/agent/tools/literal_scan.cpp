#include "agent/tools/literal_scan.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace agent::tools::literal_scan_detail {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace agent::tools::literal_scan_detail

namespace agent::tools {

namespace ls = literal_scan_detail;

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
      if (c == 'k' || c == 's') return std::nullopt;
    }
  }
  if ((texts.size() > 1 || fold) && shortest < 2) return std::nullopt;
  LiteralScan scan;
  scan.texts_ = std::move(texts);
  scan.fold_ = fold;
  return scan;
}

bool LiteralScan::holds_at(std::string_view text, std::size_t pos) const {
  for (const auto& t : texts_) {
    if (pos + t.size() > text.size()) continue;
    if (!fold_) {
      if (std::memcmp(text.data() + pos, t.data(), t.size()) == 0) return true;
      continue;
    }
    bool same = true;
    for (std::size_t k = 0; k < t.size() && same; ++k) {
      const char c = text[pos + k];
      same = ls::is_lower(t[k]) ? static_cast<char>(c | 0x20) == t[k] : c == t[k];
    }
    if (same) return true;
  }
  return false;
}

std::size_t LiteralScan::find(std::string_view text, std::size_t from) const {
  const std::size_t n = text.size();
  if (from >= n) return std::string_view::npos;
  if (texts_.size() == 1 && !fold_) {
    const void* hit = ::memmem(text.data() + from, n - from, texts_[0].data(), texts_[0].size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  }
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
  for (; i < n; ++i) {
    if (holds_at(text, i)) return i;
  }
  return std::string_view::npos;
}

}  // namespace agent::tools
