// Finding candidate lines fast: the earliest place in a buffer where one of a few fixed texts
// occurs, for expressions whose every match holds one of them. One text is found with memmem;
// several (or texts compared without ASCII case) with SSE2 over their first two bytes, each hit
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

  std::vector<std::string> texts_;  // lower case when folding
  bool fold_ = false;
};

}  // namespace agent::tools
