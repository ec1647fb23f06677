// Regular expressions of the grep tool: refusals and their reports, Unicode classes, and the
// buffer search that must report exactly the lines a line-by-line match reports.
#include "agent/tools/regex_search.hpp"

#include <gtest/gtest.h>

#include <random>

namespace agent::tools {
namespace {

// Checks line matching from the outside in: what LineRegex refuses to compile, what it matches on
// one line, what each_matching_line reports over a whole buffer, and the literal texts that
// required_literal, required_alternatives and LiteralScan extract and look for. The buffer search
// and the literal scan are compared with slow, simple versions written here, over fixed tables and
// over random texts from fixed seeds. This helper compiles with case respected and returns the
// report; if the pattern compiles after all, it records a failure and returns the empty text.
std::string error_of(const std::string& pattern) {
  auto compiled = LineRegex::compile(pattern, false);
  EXPECT_FALSE(compiled) << pattern;
  return compiled ? std::string() : compiled.error();
}

TEST(LineRegexCompile, RefusalsCarryTheReport) {
  EXPECT_EQ(error_of("(a)\\1"),
            "regex parse error:\n    (a)\\1\n       ^^\nerror: backreferences are not supported");
  // The carets cover just the opening of the refused group, three for "(?=" and four for "(?<!"
  // below. They are indented by the four spaces of the pattern line plus the characters before the
  // group, here 4 + 3.
  EXPECT_EQ(error_of("foo(?=bar)"),
            "regex parse error:\n    foo(?=bar)\n       ^^^\n"
            "error: look-around, including look-ahead and look-behind, is not supported");
  EXPECT_EQ(error_of("(?<!x)y"),
            "regex parse error:\n    (?<!x)y\n    ^^^^\n"
            "error: look-around, including look-ahead and look-behind, is not supported");
  // Carets count characters, not bytes.
  EXPECT_EQ(error_of("变量(?!a)"),
            "regex parse error:\n    变量(?!a)\n      ^^^\n"
            "error: look-around, including look-ahead and look-behind, is not supported");
  // Other refusals keep the engine's reason in the same form.
  const std::string missing = error_of("(abc");
  // Only the heading with the pattern and the start of the reason are checked, which leaves the
  // caret line open for these refusals.
  EXPECT_TRUE(missing.starts_with("regex parse error:\n    (abc\n")) << missing;
  EXPECT_NE(missing.find("\nerror: missing )"), std::string::npos) << missing;
  const std::string repeat = error_of("a**");
  EXPECT_TRUE(repeat.starts_with("regex parse error:\n")) << repeat;
  EXPECT_NE(repeat.find("error: bad repetition operator"), std::string::npos) << repeat;
}

TEST(LineRegexCompile, SizeLimitText) {
  // Each "\w" is a large Unicode class, and a counted repetition multiplies it: 3000 copies pass
  // the limit of 10 MiB, while the 200 below fit. This report comes without the "regex parse
  // error" heading.
  EXPECT_EQ(error_of("\\w{1000}x\\w{1000}x\\w{1000}"),
            "Compiled regex exceeds size limit of 10485760 bytes.");
  // A large but reasonable pattern still compiles.
  EXPECT_TRUE(LineRegex::compile("\\w{200}", false));
}

TEST(LineRegexMatch, UnicodeClassesAndCase) {
  struct Case {
    const char* pattern;
    bool ignore_case;
    const char* line;
    bool matches;
  };
  // "\w" is tried bare, inside a class and as "[^\W]", which must all take in non-ASCII letters.
  // In "[]a]" the first "]" is a member of the class and does not close it, and both spellings of
  // a named group are accepted.
  const Case cases[] = {
      {"^\\w+$", false, "变量名", true},
      {"^\\w+$", false, "naïve_x1", true},
      {"^\\W+$", false, "，。！", true},
      {"^[\\w]+$", false, "变量", true},
      {"^[^\\W]+$", false, "变量", true},
      {"^[\\W]+$", false, "变量", false},
      {"^\\d+$", false, "١٢٣", true},  // Arabic-Indic digits are decimal digits
      {"^\\D$", false, "x", true},
      {"a\\sb", false, "a\u3000b", true},  // ideographic space
      {"a\\Sb", false, "a\u3000b", false},
      {"^[\\S]+$", false, "变量", true},
      {"ästhetik", true, "ÄSTHETIK", true},
      {"ÄSTHETIK", true, "ästhetik", true},
      {"ÄSTHETIK", false, "ästhetik", false},
      {"error", true, "ERROR here", true},
      {"error", false, "ERROR here", false},
      {"\\bword\\b", false, "a word.", true},
      {"(?P<n>a)b", false, "ab", true},
      {"(?<n>a)b", false, "ab", true},
      {"[]a]", false, "]", true},
      {"[[:digit:]]x", false, "5x", true},
  };
  for (const Case& c : cases) {
    auto compiled = LineRegex::compile(c.pattern, c.ignore_case);
    ASSERT_TRUE(compiled) << c.pattern << ": " << compiled.error();
    EXPECT_EQ(compiled->matches_line(c.line), c.matches) << c.pattern << " on " << c.line;
  }
}

// Lines as the grep tool splits them, matched one by one.
std::vector<std::pair<std::size_t, std::string>> per_line(const LineRegex& regex, std::string_view text) {
  std::vector<std::pair<std::size_t, std::string>> out;
  std::size_t number = 0;
  std::size_t start = 0;
  // The loop ends once start reaches the end, so a final "\n" opens no further line: "a\n" is one
  // line, "\n" is one empty line, and "" has none.
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Just one "\r" is dropped, and only before a "\n": "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Counted before the match is tried, so lines that do not match still take a number.
    ++number;
    if (regex.matches_line(line)) out.emplace_back(number, std::string(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::pair<std::size_t, std::string>> buffered(const LineRegex& regex, std::string_view text) {
  std::vector<std::pair<std::size_t, std::string>> out;
  // Returning true keeps the search going to the end, so the result has every reported line in the
  // same form as per_line and the two can be compared directly.
  regex.each_matching_line(text, [&](std::size_t n, std::string_view line) {
    out.emplace_back(n, std::string(line));
    return true;
  });
  return out;
}

TEST(LineRegexBuffer, EqualsLineByLineMatching) {
  // These patterns can go wrong when run over a whole buffer: "^$" matches empty text, "$" has to
  // hold before "\r\n", "[^x]+$" and "(?s)a.b" could run across a line ending, "\A" and "\z" must
  // mean the ends of the line and not of the buffer, and "\n" can match within no line at all.
  const char* patterns[] = {"",     "^",      "$",      "^$",   "a$",   "^a",      "a\\r",   "\\r$",
                            "\\s$", "a\\sb",  "\\bb",   "b\\b", "a.b",  "(?s)a.b", "(?m)^b", "\\Aa",
                            "b\\z", "[^x]+$", "^\\W*$", "\\n",  "x|^$", "(?i)A$"};
  std::vector<std::pair<std::string, bool>> compiled_patterns;
  for (const char* pattern : patterns) compiled_patterns.emplace_back(pattern, false);
  // Compiled once for each case setting: "AB" must find a line "ab" only when case is ignored.
  for (const char* pattern : {"ab|ba", "a b|bb", "AB", "ab|BA", "ab\\r?$|^ba", "b a"}) {
    compiled_patterns.emplace_back(pattern, false);
    compiled_patterns.emplace_back(pattern, true);
  }
  // The texts differ mainly in their endings: a "\r" inside a line, doubled, or last without a
  // "\n", empty lines at the start, middle and end, and a last line with no ending.
  const char* texts[] = {"",          "\n",       "a",       "a\n",           "a\r\n",    "a\rb\n",
                         "a\r",       "a\nb",     "\n\nb\n", "xa\r\nb\r\n",   "a\r\rb\n", "a b\nab",
                         "b\r\n\r\n", "a\n\nb\r", "\r\n",    "ba\nxb a\r\n\r"};
  for (const auto& [pattern, ignore_case] : compiled_patterns) {
    auto regex = LineRegex::compile(pattern, ignore_case);
    ASSERT_TRUE(regex) << pattern;
    for (const char* text : texts) {
      EXPECT_EQ(buffered(*regex, text), per_line(*regex, text))
          << "pattern " << pattern << " text " << testing::PrintToString(std::string(text));
    }
  }
  // Random texts over a small alphabet that holds the traps.
  std::mt19937 rng(7);
  // Two of the seven characters belong to line endings, so even texts of at most 23 characters
  // often hold empty lines and stray "\r".
  const std::string alphabet = "abAB \r\n";
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];
    for (const auto& [pattern, ignore_case] : compiled_patterns) {
      // No check is needed before the use below: the same patterns passed the ASSERT in the table
      // loop, which would have left the test.
      auto regex = LineRegex::compile(pattern, ignore_case);
      EXPECT_EQ(buffered(*regex, text), per_line(*regex, text))
          << "pattern " << pattern << " text " << testing::PrintToString(text);
    }
  }
}

TEST(LineRegexBuffer, StopsWhenTold) {
  auto regex = LineRegex::compile("x", false);
  ASSERT_TRUE(regex);
  int calls = 0;
  // The callback returns true at the first line (1 < 2) and false at the second, so the third
  // matching line must not be reported.
  regex->each_matching_line("x\nx\nx\n", [&](std::size_t, std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace agent::tools

namespace agent::tools {
namespace {

TEST(RequiredLiteral, AlternativesEachNeedOne) {
  using Texts = std::vector<std::string>;
  // Each alternative gives one text, the longer where it has several: "berry" wins over "blue". An
  // alternative with no certain text, such as "\d+" below, empties the whole list, because a match
  // could then hold none of the texts.
  EXPECT_EQ(required_alternatives("apricot|blue\\w+berry|(x)damson"), (Texts{"apricot", "berry", "damson"}));
  EXPECT_EQ(required_alternatives("needle"), Texts{"needle"});
  EXPECT_EQ(required_alternatives("a|\\d+"), Texts{});
  // A bar inside a group or a class does not split the pattern: here "c" follows either way, and
  // "[|]x" below gives "x".
  EXPECT_EQ(required_alternatives("(a|b)c"), Texts{"c"});
  EXPECT_EQ(required_alternatives("[|]x|y"), (Texts{"x", "y"}));
  EXPECT_EQ(required_alternatives("x(?i)y|z"), Texts{});  // flags reach the later alternatives
  EXPECT_EQ(required_alternatives(""), Texts{});
}

TEST(LiteralScan, FindsTheEarliestOfSeveral) {
  EXPECT_FALSE(LiteralScan::make({}, false));
  EXPECT_FALSE(LiteralScan::make({"a", "bc"}, false));  // several need two bytes each
  EXPECT_FALSE(LiteralScan::make({"risk"}, true));      // "k" folds to the Kelvin sign
  EXPECT_FALSE(LiteralScan::make({"straße"}, true));    // not ASCII
  // "DAMSON" starts at 42 and "apricot" at 70, the size of 77 less 7. With case respected the scan
  // has to pass the first and return the second.
  const std::string text = std::string(40, '.') + "xxDAMSON.." + std::string(20, '-') + "apricot";
  auto scan = LiteralScan::make({"apricot", "damson"}, false);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->find(text, 0), text.size() - 7);
  auto folded = LiteralScan::make({"apricot", "Damxon"}, true);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->find(std::string(30, ' ') + "DAMXON", 0), 30u);
  // The text ends one byte short of the literal, so a match of its start alone must not be
  // reported.
  EXPECT_EQ(folded->find(std::string(30, ' ') + "DAMXO", 0), std::string_view::npos);
  EXPECT_EQ(folded->find("@PRICOT apricot", 0), 8u);  // "@" is not a folded "`"
}

// The wide scan looks at 32 places at a time and at up to three bytes of each text: a match
// that straddles a block, sits in the last bytes, or differs only past the third byte must come
// out as a plain search finds it.
TEST(LiteralScan, AgreesWithAPlainSearch) {
  struct Set {
    std::vector<std::string> texts;
    bool fold;
  };
  // The sets mix one text with many, texts that begin alike ("ab" and "abd", "aab" and "aac"), and
  // a folded set with a sign, a digit and capitals among its texts.
  const Set sets[] = {
      {{"apricot", "blueberry", "cranberry", "damson", "elderberry"}, false},
      {{"Handler"}, false},
      {{"timeout"}, true},
      {{"ab", "abd", "b-c", "xyz1", "APx"}, true},
      {{"aab", "aac", "ab", "ba", "bb", "ca", "cc", "abcabc"}, false},
  };
  // Positions are the outer loop, so the result is the earliest place where one of the texts
  // matches, whatever their order in the set.
  const auto plain_find = [](const Set& set, std::string_view text, std::size_t from) {
    for (std::size_t pos = from; pos < text.size(); ++pos) {
      for (const std::string& t : set.texts) {
        if (pos + t.size() > text.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < t.size() && same; ++k) {
          const char c = text[pos + k];
          // Only letters are folded. Setting the 0x20 bit on other bytes would mix them up: "\r"
          // (0x0d) would become "-" (0x2d) and match the one in "b-c".
          const bool letter = (t[k] | 0x20) >= 'a' && (t[k] | 0x20) <= 'z';
          same = set.fold && letter ? (c | 0x20) == (t[k] | 0x20) : c == t[k];
        }
        if (same) return pos;
      }
    }
    return std::string_view::npos;
  };
  std::mt19937 rng(39);
  for (const Set& set : sets) {
    auto scan = LiteralScan::make(set.texts, set.fold);
    ASSERT_TRUE(scan);
    for (int round = 0; round < 400; ++round) {
      // Mostly near-misses: the texts or their starts, their case flipped at random, between filler.
      std::string text;
      const std::size_t length = rng() % 140;
      while (text.size() < length) {
        const std::string& t = set.texts[rng() % set.texts.size()];
        // One chunk in three is a whole text; the others are a start of one, from no characters up
        // to all of them.
        std::string chunk = rng() % 3 == 0 ? t : t.substr(0, rng() % (t.size() + 1));
        for (char& c : chunk) {
          if (rng() % 4 == 0 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) c = static_cast<char>(c ^ 0x20);
        }
        text += chunk;
        // A run of 0 to 39 equal characters shifts the next chunk, so over the rounds matches fall
        // at varied offsets within the 32-byte blocks and across their edges.
        text += std::string(rng() % 40, "ab-.\n"[rng() % 5]);
      }
      // For an empty text the start 1 lies beyond the end and must give npos; the last entry is
      // guarded because 0 - 1 would wrap to a huge offset.
      for (std::size_t from :
           {std::size_t{0}, std::size_t{1}, text.size() / 2, text.size() > 0 ? text.size() - 1 : 0}) {
        EXPECT_EQ(scan->find(text, from), plain_find(set, text, from))
            << testing::PrintToString(text) << " " << from;
      }
    }
  }
}

TEST(RequiredLiteral, OnlyTextEveryMatchHolds) {
  struct Case {
    const char* pattern;
    const char* literal;
  };
  // What may be absent does not count: "abc*" keeps "ab", and "ab{0,2}xyz" keeps "xyz". Of several
  // certain runs the longer is taken, "bazz" over "foo". An escaped dot joins its neighbours as
  // "a.b", but "\x41" is left out and "bc" remains. "\pLong" is the class "\pL" followed by "ong".
  // Top-level alternatives and ignored case give the empty text.
  const Case cases[] = {
      {"needle", "needle"},
      {"\\w+Handler", "Handler"},
      {"foo(bar)?bazz", "bazz"},
      {"abc*", "ab"},
      {"ab{0,2}xyz", "xyz"},
      {"a|b", ""},
      {"(?i)abc", ""},
      {"\\pLong", "ong"},
      {"\\x41bc", "bc"},
      {"a\\.b", "a.b"},
      {"[ab]cd", "cd"},
      {"[]x]yz", "yz"},
      {"^\\d+ 变量$", " 变量"},
      {"x(a|b)", "x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(required_literal(c.pattern), c.literal) << c.pattern;
}

}  // namespace
}  // namespace agent::tools
