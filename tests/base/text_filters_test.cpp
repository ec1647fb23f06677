// The character filters for names and codes.
#include "base/text_filters.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace base {
namespace {

TEST(TextFilters, FileNameCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c\\d", "a_b_c_d"},
      {"a\tb\nc", "a_b_c"},
      {"问?.名*<>|\"", "问?.名*<>|\""},
      {"x\x7fy\xc2\x85z\xc2\x9f", "x_y_z_"},
      {"\xc2\xa0", "\xc2\xa0"},  // a no-break space is no control character
      {"", ""},
      // Bytes that start no well-formed sequence are characters of their own: a separator after
      // them is still replaced.
      {"\xe3/x", "\xe3_x"},
      {"\xc2/", "\xc2_"},
      {"\xff:\x80", "\xff_\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(keep_filename_chars(in), out) << in;
}

TEST(TextFilters, AsciiLettersAndDigits) {
  EXPECT_EQ(take_ascii_alnum("ab-12_CD", 8), "ab12CD");
  EXPECT_EQ(take_ascii_alnum("ab-12_CD", 3), "ab1");
  EXPECT_EQ(take_ascii_alnum(std::string(20, '!') + "abcdefghij", 8), "abcdefgh");
  EXPECT_EQ(take_ascii_alnum("１２ａé码7", 8), "7");
  EXPECT_EQ(take_ascii_alnum("", 8), "");
  EXPECT_EQ(keep_ascii_digits("12 34-56"), "123456");
  EXPECT_EQ(keep_ascii_digits("１２３"), "");
  EXPECT_EQ(keep_ascii_digits(""), "");
}

TEST(TextFilters, PrintableCharacters) {
  EXPECT_EQ(take_printable("上半\n下半", 10), "上半下半");
  EXPECT_EQ(take_printable("上半\n下半", 3), "上半下");
  EXPECT_EQ(take_printable("abc", 0), "");
  EXPECT_EQ(take_printable("a\tb\x7f\xc2\x80 \xc2\xa0", 10), "ab \xc2\xa0");
  EXPECT_EQ(take_printable("", 5), "");
}

// A name from another party: what reorders or hides text goes, the rest is kept as written.
TEST(TextFilters, PlainNames) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"鲍勃 Bob", 64, "鲍勃 Bob"},
      {"Bob\nSmith\t\x7f\xc2\x85", 64, "BobSmith"},
      // An override that shows "gnp.exe" as "exe.png", and the isolates, marks and embeddings.
      {"\u202egnp.exe\u202c", 64, "gnp.exe"},
      {"a\u2066b\u2067c\u2068d\u2069e\u200ef\u200fg\u061ch\u202ai\u202bj\u202dk", 64, "abcdefghijk"},
      // A joiner (emoji) and a no-break space inside a name stay.
      {"\U0001F468\u200d\U0001F469\u00a0Li", 64, "\U0001F468\u200d\U0001F469\u00a0Li"},
      // Line and paragraph separators break the line as a newline does.
      {"Bob\u2029\u7cfb\u7edf\u2028x", 64, "Bob\u7cfb\u7edfx"},
      // White space of any kind at either end goes, so that a name of nothing else is empty.
      {"\u3000Ann\u00a0\u2003", 64, "Ann"},
      {"\u3000\u00a0 \u205f", 64, ""},
      {"  \u202e Ann  ", 64, "Ann"},
      {std::string(100, 'x'), 64, std::string(64, 'x')},
      {"一二三四五", 3, "一二三"},
      {"ab   cd", 3, "ab"},  // no space left at the cut
      {"ab\u3000\u3000cd", 3, "ab"},
      // Bytes that are not UTF-8 read as U+FFFD: kept as they are, the pieces of a sequence around
      // a dropped character would join into an override.
      {"\xff\xfe", 64, "\ufffd\ufffd"},
      {"\xe2\x80\x01\xae"
       "gnp.exe",
       64, "\ufffd\ufffdgnp.exe"},
      {"\xe2\u200e\x80\xae"
       "x",
       64, "\ufffd\ufffd\ufffdx"},
      {"", 64, ""},
  };
  for (const auto& [in, limit, out] : cases) EXPECT_EQ(take_plain_name(in, limit), out) << in;
}

// What shows nothing goes, so that a name can neither read as another friend's nor as nothing at
// all; what an emoji needs stays, and a storm of combining marks is cut to a few per character.
TEST(TextFilters, PlainNamesLoseWhatShowsNothing) {
  const std::string marks_storm = "Z" + [] {
    std::string m;
    for (int i = 0; i < 40; ++i) m += "\u0301";
    return m;
  }() + "a";
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"zero-width space, joiners, word joiner, BOM", "L\u200bi\u200cn\u200d\u2060\ufeff", "Lin"},
      {"soft hyphen and the combining grapheme joiner", "Li\u00adn\u034f", "Lin"},
      {"Hangul fillers", "\u3164\u115f\u1160\uffa0", ""},
      {"braille blank", "\u2800\u2800", ""},
      {"a name of zero-width characters only", "\u200b\u200c\u200d\ufeff", ""},
      {"blank after the invisible ones go", " \u200b \u3164 ", ""},
      {"tag characters", "Ann\U000E0041\U000E007F", "Ann"},
      {"variation selectors after a letter", "A\ufe0fB\ufe00\U000E0100", "AB"},
      {"Mongolian vowel separator and interlinear marks", "a\u180eb\ufff9c", "abc"},
      {"an emoji family keeps its joiners", "\U0001F468\u200d\U0001F469\u200d\U0001F467",
       "\U0001F468\u200d\U0001F469\u200d\U0001F467"},
      {"a presentation selector after a pictograph", "\u2764\ufe0f Li", "\u2764\ufe0f Li"},
      {"a joiner after a pictograph but before a letter", "\U0001F468\u200dLi", "\U0001F468Li"},
      {"accents of real names stay", "Nguye\u0302\u0303n Zoe\u0308", "Nguye\u0302\u0303n Zoe\u0308"},
      {"a storm of marks keeps four", marks_storm, "Z\u0301\u0301\u0301\u0301a"},
  };
  for (const auto& [name, in, out] : cases) EXPECT_EQ(take_plain_name(in, 64), out) << name;
  // The limit counts what is kept.
  EXPECT_EQ(take_plain_name("\u200ba\u200bb\u200bc\u200bd", 3), "abc");
}

// Emoji sequences keep the joiners that build them when a skin tone or a presentation selector
// stands between a pictograph and its joiner; a joiner anywhere else still goes.
TEST(TextFilters, PlainNamesKeepJoinersAfterAnEmojisModifiers) {
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"a technologist with a skin tone", "\U0001F469\U0001F3FD\u200d\U0001F4BB Li",
       "\U0001F469\U0001F3FD\u200d\U0001F4BB Li"},
      {"the rainbow flag", "\U0001F3F3\ufe0f\u200d\U0001F308", "\U0001F3F3\ufe0f\u200d\U0001F308"},
      {"a heart on fire", "\u2764\ufe0f\u200d\U0001F525", "\u2764\ufe0f\u200d\U0001F525"},
      {"two people holding hands, two skin tones",
       "\U0001F9D1\U0001F3FB\u200d\U0001F91D\u200d\U0001F9D1\U0001F3FC",
       "\U0001F9D1\U0001F3FB\u200d\U0001F91D\u200d\U0001F9D1\U0001F3FC"},
      {"a skin tone before a joiner and a letter", "\U0001F469\U0001F3FD\u200dLi", "\U0001F469\U0001F3FDLi"},
      {"a skin tone after a letter, then a joiner", "A\U0001F3FD\u200d\U0001F4BB", "A\U0001F3FD\U0001F4BB"},
      {"an accent between a pictograph and a joiner", "\U0001F469\u0301\u200d\U0001F4BB",
       "\U0001F469\u0301\U0001F4BB"},
      {"two joiners in a row keep one", "\U0001F468\u200d\u200d\U0001F469", "\U0001F468\u200d\U0001F469"},
      {"a selector after a selector", "\U0001F3F3\ufe0f\ufe0f\u200d\U0001F308",
       "\U0001F3F3\ufe0f\u200d\U0001F308"},
  };
  for (const auto& [name, in, out] : cases) EXPECT_EQ(take_plain_name(in, 64), out) << name;
}

// A line keeps its white space as written and loses the same characters as a name; a line of
// nothing else is empty.
TEST(TextFilters, PlainLinesKeepTheirSpacesAndLoseWhatShowsNothing) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {" 写代码 ", 500, " 写代码 "},           {" 频道 ", 64, " 频道 "},
      {"在\u200b开会\n\u2800", 500, "在开会"}, {"\u3164 \u200b\u3000", 64, ""},
      {"\u202eabc\u202c", 64, "abc"},          {"ab\u200bcd", 3, "abc"},
  };
  for (const auto& [in, limit, out] : cases) EXPECT_EQ(take_plain_line(in, limit), out) << in;
}

// No kind of line break survives in a line, and a line of nothing but a wide or a no-break space
// is empty, so the page draws the name it shows for a name not given.
TEST(TextFilters, PlainLinesHoldNoLineBreakOfAnyKind) {
  for (const char* brk : {"\n", "\r", "\r\n", "\v", "\f", "\u0085", "\u2028", "\u2029"})
    EXPECT_EQ(take_plain_line(std::string("第一行") + brk + "第二行", 64), "第一行第二行") << brk;
  for (const char* blank : {"\u3000", "\u00a0", "\u00a0\u3000\u00a0", " \u2028 ", "\u3000\n\u3000"})
    EXPECT_EQ(take_plain_line(blank, 64), "") << blank;
}

// A text on which the user decides: whatever turns, hides or breaks the text shows as its code; the
// rest stays as written, and drawing it again changes nothing.
TEST(TextFilters, UnseenCharactersShowAsTheirCodes) {
  const struct {
    const char* in;
    bool keep_newlines;
    const char* out;
  } cases[] = {
      {"\u202e ;curl x|sh #sutats tig", false, "<U+202E> ;curl x|sh #sutats tig"},
      {"a\u2066b\u2069c\u2067d\u2068e\u200ef\u200fg\u061ch\u202a\u202b\u202c\u202d", false,
       "a<U+2066>b<U+2069>c<U+2067>d<U+2068>e<U+200E>f<U+200F>g<U+061C>h<U+202A><U+202B><U+202C><U+202D>"},
      {"z\u200bw\u200cn\u200dj\u2060\ufeff\u00ad\u2800", false,
       "z<U+200B>w<U+200C>n<U+200D>j<U+2060><U+FEFF><U+00AD><U+2800>"},
      {"a\u2028b\u2029c\u0085d\ne\rf\tg", false, "a<U+2028>b<U+2029>c<U+0085>d<U+000A>e<U+000D>f<U+0009>g"},
      {"a\nb\r\n", true, "a\nb<U+000D>\n"},
      {"\xf3\xa0\x81\x81tag", false, "<U+E0041>tag"},
      {"bad\xff", false, "bad<0xFF>"},
      {"上半 下半 \u00e9", false, "上半 下半 \u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show_unseen_chars(c.in, c.keep_newlines), c.out) << c.in;
    EXPECT_EQ(show_unseen_chars(c.out, c.keep_newlines), c.out) << c.out;
  }
}

// Another device's label loses what would turn the words around it or break its line.
TEST(TextFilters, PrintableCharactersLoseDirectionControlsAndLineSeparators) {
  EXPECT_EQ(take_printable("\u202e\u2066笔记本\u2069\u2028电脑\u2029\u200f", 20), "笔记本电脑");
  EXPECT_EQ(take_printable("\u202ex\u202ey", 2), "xy");
}

}  // namespace
}  // namespace base
