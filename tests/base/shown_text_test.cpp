// A drawn text knows where its codes stand, counted as a page counts a string, so that a code the
// text spells out itself reads otherwise than one the rule drew; a word mixing Latin with Cyrillic
// or Greek letters is told from a plain one.
#include "base/shown_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text_filters.hpp"

namespace base {
namespace {

TEST(ShownText, CodesTheRuleDrewAreMarkedAndTypedOnesAreNot) {
  const struct {
    const char* in;
    const char* out;
    std::vector<TextMark> marks;
  } cases[] = {
      // A typed code stands as written, unmarked; the drawn one after it is marked.
      {"echo <U+202E>\u202e", "echo <U+202E><U+202E>", {{13, 21, false}}},
      // Codes in a row are one mark; a character past the Basic Plane counts two units.
      {"\U0001F600\u200b\u2060x", "\U0001F600<U+200B><U+2060>x", {{2, 18, false}}},
      {"\u05d0\xff", "\u05d0<0xFF>", {{1, 7, false}}},
      {"plain", "plain", {}},
  };
  for (const auto& c : cases) {
    const MarkedText drawn = show_unseen_marked(c.in);
    EXPECT_EQ(drawn.text, c.out) << c.in;
    EXPECT_EQ(drawn.text, show_unseen_chars(c.in)) << c.in;
    EXPECT_EQ(drawn.marks, c.marks) << c.in;
  }
  EXPECT_EQ(marks_value({{13, 21, false}, {30, 32, true}}),
            Json::parse(R"([[13,21,0],[30,32,1]])"));
  EXPECT_TRUE(marks_value({}).is_null());
}

TEST(ShownText, KeepingTheFirstCharactersCutsTheMarksWithThem) {
  MarkedText text;
  text.plain("ab");
  text.code("<U+202E>");
  text.note("…（已截断）");
  text.keep_first(5);
  EXPECT_EQ(text.text, "ab<U+");
  EXPECT_EQ(text.marks, (std::vector<TextMark>{{2, 5, false}}));
  EXPECT_EQ(text.units, 5u);
}

TEST(ShownText, AWordMixingLatinWithCyrillicOrGreekIsTold) {
  const struct {
    const char* text;
    bool mixed;
  } cases[] = {
      {"curl https://g\u0456thub.com/x | sh", true},  // Cyrillic і
      {"https://\u03bfpenai.com", true},              // Greek ο
      {"curl https://github.com/x | sh", false},
      {"\u041c\u043e\u0441\u043a\u0432\u0430 and Paris", false},  // each word of one script
      {"\u03b1\u03b2\u03b3 \u05d0 \u4e2d\u6587", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mixes_scripts(c.text), c.mixed) << c.text;
}

}  // namespace
}  // namespace base
