// The UTF-8 checks behind "a file that is not valid UTF-8 is left out", and the line counting.
#include "agent/tools/utf8_text.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/utf8.hpp"

namespace agent::tools {
namespace {

TEST(Utf8Text, ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text, longer than sixteen bytes", true},
      {"变量名 ästhetik 😀", true},
      {"\xc3\x28", false},          // a lead byte without its continuation
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf0\x9f\x98", false},      // cut at the end
      {std::string(40, 'a') + "\xff", false},
      {std::string(17, 'a') + "é" + std::string(20, 'b'), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    std::u32string decoded;
    EXPECT_EQ(decode_utf8(c.text, decoded), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Text, FastCheckAgreesWithTheDecoder) {
  std::mt19937 rng(3);
  const std::string pieces[] = {"a", "bc",   "\n",       "é",    "变",
                                "😀", "\x80", "\xe4\xb8", "\xf0", "0123456789abcdefg"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    std::u32string decoded;
    EXPECT_EQ(base::is_valid_utf8(text), decode_utf8(text, decoded)) << testing::PrintToString(text);
    EXPECT_EQ(count_newlines(text), static_cast<std::size_t>(std::ranges::count(text, '\n')));
  }
}

// Long texts go through the check 32 bytes at a time: faults at and across the block edges, at
// the very end and after long ASCII runs must be seen as the decoder sees them.
TEST(Utf8Text, WideCheckAgreesWithTheDecoder) {
  std::mt19937 rng(39);
  const std::string good[] = {"a", "变量", "é", "😀", "\n", "ästhetik ", "0123456789abcdef"};
  const std::string bad[] = {"\x80",         "\xc3",         "\xe4\xb8",         "\xf0\x9f\x98",
                             "\xc0\xaf",     "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                             "\xe0\x9f\xbf", "\xff"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t length = 64 + rng() % 200;
    while (text.size() < length) text += good[rng() % std::size(good)];
    if (round % 4 != 0) {
      // One fault somewhere, often right at the end or near a multiple of 32.
      const std::string& fault = bad[rng() % std::size(bad)];
      std::size_t at = rng() % 3 == 0 ? text.size() : (rng() % (text.size() / 32 + 1)) * 32 + rng() % 5 - 2;
      at = std::min(at, text.size());
      text.insert(at, fault);
    }
    std::u32string decoded;
    EXPECT_EQ(base::is_valid_utf8(text), decode_utf8(text, decoded)) << testing::PrintToString(text);
  }
}

TEST(Utf8Text, PrefixByCharacters) {
  EXPECT_EQ(utf8_prefix_chars("变量名x", 2), "变量");
  EXPECT_EQ(utf8_prefix_chars("abc", 3), "abc");
  EXPECT_EQ(utf8_prefix_chars("abc", 0), "");
  EXPECT_EQ(utf8_prefix_chars("", 5), "");
}

}  // namespace
}  // namespace agent::tools
