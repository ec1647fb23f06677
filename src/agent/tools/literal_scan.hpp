// Finding candidate lines fast: the earliest place in a buffer where one of a few fixed texts
// occurs, for expressions whose every match holds one of them. A short single text is found with
// memmem. Otherwise, on processors with AVX2, candidates are places where the first bytes (up to
// three) of some text could stand, 32 places at a time, told by nibble tables (the Teddy method);
// elsewhere SSE2 compares the first two bytes and the last of each text. Each candidate is then
// checked in full.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::tools {

class LiteralScan {
 public:
  static constexpr std::size_t kMaxTexts = 8;

  // Nothing when the texts do not suit: none, more than kMaxTexts, an empty one, or (with several
  // texts or `fold`) one shorter than two bytes. With `fold`, ASCII letters compare without case;
  // texts holding other than ASCII, or "k" or "s" (whose case partners lie outside ASCII), do not suit.
  static std::optional<LiteralScan> make(std::vector<std::string> texts, bool fold);

  // The first position at or after `from` where one of the texts starts; npos when none does.
  std::size_t find(std::string_view text, std::size_t from) const;

 private:
  bool holds_at(std::string_view text, std::size_t pos) const;
  bool holds_text(std::string_view text, std::size_t pos, std::size_t j) const;  // text j at pos
  std::size_t find_sse2(std::string_view text, std::size_t from) const;
  std::size_t find_avx2(std::string_view text, std::size_t from) const;

  std::vector<std::string> texts_;  // lower case when folding
  bool fold_ = false;
  // The Teddy tables: for each of the first `prefix_` bytes of a text, the low and the high nibble
  // of the byte map to a set of texts (bit j for text j). Each table appears twice, once per
  // 128-bit lane.
  std::size_t prefix_ = 0;  // 0 when the AVX2 search is not used
  std::array<std::array<unsigned char, 32>, 3> low_{};
  std::array<std::array<unsigned char, 32>, 3> high_{};
};

}  // namespace agent::tools
