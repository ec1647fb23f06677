// The grep tool's pattern language where it differs from RE2's own: Unicode word boundaries, the
// \u and \U escapes, counted repetitions, verbose mode, nested classes and class set operations,
// and the escapes it does not have.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/tools/regex_search.hpp"

namespace regex_language_test {

using agent::tools::LineRegex;

struct MatchCase {
  const char* pattern;
  bool ignore_case;
  const char* line;
  bool matches;
};

void expect_matches(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    auto re = LineRegex::compile(c.pattern, c.ignore_case);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error();
    EXPECT_EQ(re->matches_line(c.line), c.matches)
        << c.pattern << (c.ignore_case ? " (i)" : "") << " on " << c.line;
  }
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(RegexLanguage, PatternsMatchAsTheLanguageReadsThem) {
  struct Case {
    const char* pattern;
    bool ignore_case;
    const char* line;
    bool matches;
  };
  const Case cases[] = {
      // \b and \B between Unicode word characters.
      {"\\bω", false, "ωmega", true},
      {"ω\\b", false, "ωmega", false},
      {"\\bmega", false, "ωmega", false},
      {"\\Bmega", false, "ωmega", true},
      {"a\\b", false, "aω", false},
      {"a\\b", false, "a ω", true},
      {"\\b变量\\b", false, "int 变量 = 1", true},
      {"\\b变量\\b", false, "int 变量名 = 1", false},
      {"\\bnaïve\\b", false, "a naïve test", true},
      {"\\bΩMEGA\\b", true, "x ωmega y", true},
      {"\\B", false, "ω", false},
      {"\\B", false, "", true},
      {"\\b", false, "", false},
      {"^\\bfoo\\b$", false, "foo", true},
      // \u and \U name a character.
      {"caf\\u00e9", false, "café", true},
      {"caf\\u{e9}", false, "café", true},
      {"\\U0001F600", false, "😀", true},
      {"\\U{1F600}", false, "😀", true},
      {"[\\u00e0-\\u00ff]", false, "é", true},
      {"\\u00C9", true, "é", true},
      // Counted repetitions.
      {"^a{2}$", false, "aa", true},
      {"^a{2,}$", false, "aaa", true},
      {"^a{1,2}$", false, "aaa", false},
      {"a\\{,2\\}", false, "a{,2}", true},
  };
  for (const auto& c : cases) {
    auto re = LineRegex::compile(c.pattern, c.ignore_case);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error();
    EXPECT_EQ(re->matches_line(c.line), c.matches) << c.pattern << " on " << c.line;
  }
}

TEST(RegexLanguage, FormsTheLanguageLacksAreRefused) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"\\Qx.y\\E", "regex parse error:\n    \\Qx.y\\E\n    ^^\nerror: unrecognized escape sequence"},
      {"a\\C", "regex parse error:\n    a\\C\n     ^^\nerror: unrecognized escape sequence"},
      {"a{,2}",
       "regex parse error:\n    a{,2}\n      ^\nerror: repetition quantifier expects a valid decimal"},
      {"a{2", "regex parse error:\n    a{2\n     ^^\nerror: unclosed counted repetition"},
      {"\\u00",
       "regex parse error:\n    \\u00\n    ^^^^\n"
       "error: incomplete escape sequence, reached end of pattern prematurely"},
      {"\\u{110000}",
       "regex parse error:\n    \\u{110000}\n    ^^^^^^^^^^\n"
       "error: hexadecimal literal is not a Unicode scalar value"},
      {"\\u{}", "regex parse error:\n    \\u{}\n    ^^^^\nerror: hexadecimal literal is empty"},
      {"\\u00g0", "regex parse error:\n    \\u00g0\n        ^\nerror: invalid hexadecimal digit"},
      // Compound classes.
      {"[a&&b", "regex parse error:\n    [a&&b\n    ^^^^^\nerror: unclosed character class"},
      {"x[a[b]", "regex parse error:\n    x[a[b]\n     ^^^^^\nerror: unclosed character class"},
      {"[\\d-z&&a]",
       "regex parse error:\n    [\\d-z&&a]\n     ^^^^\nerror: invalid range boundary, must be a literal"},
      {"[z-a&&a]",
       "regex parse error:\n    [z-a&&a]\n     ^^^\n"
       "error: invalid character class range, the start must be <= the end"},
      {"[\\b&&a]",
       "regex parse error:\n    [\\b&&a]\n     ^^\nerror: invalid escape sequence found in character class"},
      {"[a--\\q]", "regex parse error:\n    [a--\\q]\n        ^^\nerror: unrecognized escape sequence"},
      {"[a--\\1]", "regex parse error:\n    [a--\\1]\n        ^^\nerror: backreferences are not supported"},
      // RE2's own reading of the members, placed in the pattern.
      {"[\\w&&\\p{Nope}]",
       "regex parse error:\n    [\\w&&\\p{Nope}]\n         ^^^^^^^^\nerror: invalid character class range"},
  };
  for (const auto& [pattern, report] : cases) {
    auto re = LineRegex::compile(pattern, false);
    ASSERT_FALSE(re) << pattern;
    EXPECT_EQ(re.error(), report) << pattern;
  }
}

// A whole file searched at once reports the lines a line-by-line match reports, boundaries included,
// on the literal path ("foo" in every match) and the expression path.
TEST(RegexLanguage, BufferSearchKeepsUnicodeBoundaries) {
  const std::string text = "ωfoo\nfoo bar\r\nbarfoo\n变量foo\n(foo)";
  for (const char* pattern : {"\\bfoo\\b", "\\b\\w{3}\\b"}) {
    auto re = LineRegex::compile(pattern, false);
    ASSERT_TRUE(re) << re.error();
    std::vector<std::size_t> lines;
    re->each_matching_line(text, [&](std::size_t line, std::string_view) {
      lines.push_back(line);
      return true;
    });
    EXPECT_EQ(lines, (std::vector<std::size_t>{2, 5})) << pattern;
  }
}

// Verbose mode: white space and "#" comments outside classes are not part of the pattern; it is
// switched on and off by inline flags and ends with the group that set it.
TEST(RegexLanguage, VerboseModeIgnoresWhiteSpaceAndComments) {
  expect_matches({
      {"(?x) a b c", false, "abc", true},
      {"(?x) a b c", false, "a b c", false},
      {"(?x)a\\ b", false, "a b", true},
      {"(?x)a\\#b # the rest is a comment ( [ |", false, "a#b", true},
      {"(?x)a # first\n b # second", false, "ab", true},
      {"(?x)a#b", false, "a", true},
      {"(?x)a\u3000b", false, "ab", true},  // Unicode white space too
      {"(?x)[ ]", false, " ", true},        // inside a class every character counts
      {"(?x)[#]x", false, "#x", true},
      {"(?x: a b ) c", false, "ab c", true},
      {"(?x: a b ) c", false, "abc", false},
      {"a(?x) b c", false, "abc", true},
      {"(a(?x) b) c", false, "ab c", true},  // the flag ends with its group
      {"(a(?x) b) c", false, "abc", false},
      {"(?x)a (?-x) b", false, "a b", true},
      {"(?x)a (?-x) b", false, "ab", false},
      {"(?ix) A B", false, "ab", true},
      {"(?x-i) A B", true, "ab", false},
      {"(?x-i) A B", true, "AB", true},
      {"(?x)^ a { 2 , 3 } $", false, "aa", true},
      {"(?x)^ a { 2 } $", false, "aaa", false},
      {"(?x) \\d + ", false, "12", true},
      {"(?x)( ?: a | b ) c", false, "bc", true},
      {"(?x) \\b foo \\b  # a whole word", false, "a foo b", true},
      {"(?x) \\b foo \\b", false, "afoo", false},
      {"(?x)(?<name> a b )", false, "ab", true},
  });
}

TEST(RegexLanguage, ClassesNestAndCombine) {
  expect_matches({
      {"^[\\w&&a]$", false, "a", true},
      {"^[\\w&&a]$", false, "&", false},
      {"^[\\w&&a]$", false, "b", false},
      {"^[a[bc]]$", false, "c", true},
      {"^[a[bc]]$", false, "[", false},
      {"^[a[bc]]$", false, "]", false},
      {"^[a-z--c]$", false, "c", false},
      {"^[a-z--c]$", false, "d", true},
      {"^[a-c~~b-d]$", false, "a", true},
      {"^[a-c~~b-d]$", false, "b", false},
      {"^[a-c~~b-d]$", false, "d", true},
      // Left to right, each side a union; "^" negates the whole.
      {"^[a-z--b-y&&a]$", false, "a", true},
      {"^[a-z--b-y&&a]$", false, "z", false},
      {"^[^\\w&&[a-z]]$", false, "a", false},
      {"^[^\\w&&[a-z]]$", false, "A", true},
      {"^[a-z&&[^aeiou]]$", false, "b", true},
      {"^[a-z&&[^aeiou]]$", false, "e", false},
      // Unicode classes.
      {"^[\\p{Greek}&&\\p{Lu}]$", false, "Ω", true},
      {"^[\\p{Greek}&&\\p{Lu}]$", false, "ω", false},
      {"^[\\p{Greek}&&\\p{Lu}]$", false, "A", false},
      {"^[\\d--[0-4]]$", false, "5", true},
      {"^[\\d--[0-4]]$", false, "3", false},
      {"^[\\d--[0-4]]$", false, "٣", true},
      {"^[\\s&&\\x{3000}]$", false, "\u3000", true},
      {"^[[:alpha:]--[a-m]]$", false, "n", true},
      {"^[[:alpha:]--[a-m]]$", false, "é", false},
      {"^[[:^alpha:]&&[0-9]]$", false, "5", true},
      // Case folding applies to each side before the operation.
      {"^[\\p{Greek}&&\\p{Lu}]$", true, "ω", true},
      {"^[A--a]$", false, "A", true},
      {"^[A--a]$", true, "A", false},
      {"^[A--a]$", true, "a", false},
      {"(?i)^[A--a]$", false, "a", false},
      {"(?i:^[A--a]$)|^b$", false, "A", false},
      {"^(?i:x)[A--a]$", false, "xA", true},
      {"^[k&&\\x{212A}]$", true, "K", true},
      {"^[^a&&a]$", true, "A", false},  // folded, then negated
      {"^[^a&&a]$", true, "b", true},
      {"^[^a-z&&a-z]$", true, "A", false},
      // Empty classes never match.
      {"^[&&a]$", false, "a", false},
      {"^[a&&b]$", false, "a", false},
      {"[a&&b]|c", false, "c", true},
      // Leading "-" are members; "--" elsewhere is the operator.
      {"^[--a]$", false, "-", true},
      {"^[--a]$", false, "a", true},
      {"^[--a]$", false, "b", false},
      {"^[a--]$", false, "a", true},
      {"^[a--]$", false, "-", false},
      {"^[]&&\\]]$", false, "]", true},
      // With word boundaries (checked on PCRE2) and \\u escapes.
      {"\\b[\\w--\\d]+\\b", false, "abc", true},
      {"^\\b[\\w--\\d]+\\b$", false, "a1c", false},
      {"^[\\u00e0-\\u00ff&&\\p{Ll}]$", false, "é", true},
  });
}

// A member of a compound class reads as it reads in a plain class, negation and case folding
// included: \d and \p{...} follow RE2's own Unicode tables, whatever their version, \w and \s our sets.
TEST(RegexLanguage, CompoundClassesAgreeWithPlainOnes) {
  std::vector<char32_t> points;
  for (char32_t c = 0; c < 0x3400; ++c) points.push_back(c);
  for (char32_t c = 0x3400; c <= 0x10FFFF; c += 97)
    if (c < 0xD800 || c > 0xDFFF) points.push_back(c);
  // Characters that newer Unicode tables know (Kawi and Nag Mundari digits, CJK extension H).
  for (char32_t c : {0x11F50, 0x11F59, 0x1E4F0, 0x31350, 0x323AF, 0x10FFFF}) points.push_back(c);
  for (const char* member : {"\\d", "\\w", "\\s", "\\W", "\\p{Greek}", "\\p{Lu}", "\\pN", "[:alpha:]"}) {
    for (bool ignore_case : {false, true}) {
      for (const char* form : {"^[%s]$", "^[^%s]$"}) {
        std::string plain = form;
        plain.replace(plain.find("%s"), 2, member);
        std::string compound = form;
        compound.replace(compound.find("%s"), 2, std::string(member) + "&&" + member);
        auto a = LineRegex::compile(plain, ignore_case);
        auto b = LineRegex::compile(compound, ignore_case);
        ASSERT_TRUE(a && b) << compound;
        std::size_t differ = 0;
        for (char32_t c : points) {
          const std::string line = utf8(c);
          if (a->matches_line(line) != b->matches_line(line) && differ++ < 3)
            ADD_FAILURE() << compound << (ignore_case ? " (i)" : "") << " differs at U+" << std::hex
                          << static_cast<unsigned>(c);
        }
      }
    }
  }
}

// The buffer search reports the lines a line-by-line match reports, also for the texts it takes as
// required (a class with a class nested in it, an ASCII class, a \u escape).
TEST(RegexLanguage, BufferSearchAgreesWithLineMatching) {
  const std::string text = "xby\nx]y\nafoo\n]foo\ncafé\ncaf00e9\n(foo 12)\nfoo12\nAB12\n";
  for (const char* pattern : {"x[a[bc]]y", "[[:alpha:]]foo", "caf\\u00e9", "(?x) foo \\  \\d+ # digits",
                              "[a&&b]|foo", "^[\\w--[a-z]]+$"}) {
    auto re = LineRegex::compile(pattern, false);
    if (!re) {
      ADD_FAILURE() << pattern << ": " << re.error();
      continue;
    }
    std::vector<std::size_t> expected;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t nl = text.find('\n', start);
      ++number;
      if (re->matches_line(std::string_view(text).substr(start, nl - start))) expected.push_back(number);
      start = nl + 1;
    }
    std::vector<std::size_t> found;
    re->each_matching_line(text, [&](std::size_t line, std::string_view) {
      found.push_back(line);
      return true;
    });
    EXPECT_FALSE(expected.empty()) << pattern;
    EXPECT_EQ(found, expected) << pattern;
  }
}

// Patterns without these forms still reach RE2 as before; what every match must hold is read past
// nested classes and escapes.
TEST(RegexLanguage, RequiredTextsReadPastTheNewForms) {
  using agent::tools::required_literal;
  EXPECT_EQ(required_literal("x[a[bc]]yz"), "yz");
  EXPECT_EQ(required_literal("[[:alpha:]]foo"), "foo");
  EXPECT_EQ(required_literal("caf\\u00e9"), "caf");
  EXPECT_EQ(required_literal("caf\\u{e9}s"), "caf");
  EXPECT_EQ(required_literal("\\U0001F600ab"), "ab");
  EXPECT_EQ(required_literal("(?x)foo bar"), "");
  EXPECT_EQ(agent::tools::required_alternatives("[a[|]]x|y"), (std::vector<std::string>{"x", "y"}));
}

}  // namespace regex_language_test
