// How "invalid type" and "invalid value" messages name the value that was found: numbers in
// their JSON form, strings with every character that does not print escaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_error.hpp"
#include "base/json_record.hpp"

namespace json_found_test {

TEST(JsonFoundTexts, FloatsArePlainFromOneE5UpToOneE16AndInExponentFormOutside) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.5, "floating point `0.5`"},
      {1e16, "floating point `1e16`"},
      {9999999999999998.0, "floating point `9999999999999998.0`"},
      {1e300, "floating point `1e300`"},
      {-1e300, "floating point `-1e300`"},
      {1e-7, "floating point `1e-7`"},
      {1e-5, "floating point `0.00001`"},
      {1.8446744073709552e19, "floating point `1.8446744073709552e19`"},
      {3.0, "floating point `3.0`"},
      {-0.0, "floating point `-0.0`"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::JsonFound::floating(c.value), c.text) << c.value;
}

TEST(JsonFoundTexts, CharactersThatDoNotPrintAreEscaped) {
  struct Case {
    std::string value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"abc", R"(string "abc")"},
      {"a\xC2\xA0"
       "b",
       R"(string "a\u{a0}b")"},                  // no-break space
      {"\xE2\x80\x8B", R"(string "\u{200b}")"},  // zero-width space (format)
      {"\xEF\xBB\xBF"
       "x",
       R"(string "\u{feff}x")"},                     // byte-order mark
      {"\xE2\x80\xA8", R"(string "\u{2028}")"},      // line separator
      {"\xE3\x80\x80", R"(string "\u{3000}")"},      // ideographic space
      {"e\xCC\x81", R"(string "e\u{301}")"},         // combining acute accent
      {"\x1B[0m", R"(string "\u{1b}[0m")"},          // other control characters
      {"\x7F\xC2\x85", R"(string "\u{7f}\u{85}")"},  // DEL and a C1 control
      {"\xEE\x80\x80", R"(string "\u{e000}")"},      // private use
      {std::string("a\"b\\c\td\r\n\0e", 11), R"(string "a\"b\\c\td\r\n\0e")"},
      {"中文 text, it's", R"(string "中文 text, it's")"},   // prints as it is, single quote too
      {"\xF0\x9F\x98\x80", "string \"\xF0\x9F\x98\x80\""},  // an emoji prints
      {"a\xFF"
       "b",
       "string \"a\xEF\xBF\xBD"
       "b\""},  // a byte that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(base::JsonFound::string(c.value), c.text) << c.value;
}

TEST(JsonFoundTexts, TheRecordCodecsMessagesUseThem) {
  auto big = base::json::parse_text<std::string>("1e300");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(),
            "invalid type: floating point `1e300`, expected a string at line 1 column 5");
  auto spaced =
      base::json::decode_value<std::uint32_t>(base::Json("\xC2\xA0"
                                                         "1\xE2\x80\x8B"));
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message, R"(invalid type: string "\u{a0}1\u{200b}", expected u32)");
}

}  // namespace json_found_test
