/*
 * Pins the exact text base produces for JSON values and for the errors of reading them. Strings,
 * whole values and single numbers are each written into a std::string and compared byte by byte,
 * so a change of spacing, escaping or digits shows here. The writer appends to a string its caller
 * owns, which is why the tests read that string and not the writer. The error tests cover both the
 * position suffix and the wording of the messages.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json_error.hpp"
#include "base/json_float.hpp"

namespace json_writer_test {

using base::Json;

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The control bytes need an explicit length of 4, or the string would end at its NUL. 0x7F is
  // written as it is, unlike the bytes below 0x20. The encoded surrogate ED A0 80 gives three
  // replacement characters, one for each byte. The literals are split before "b" because it is a
  // hex digit and would join the escape.
  const std::vector<Case> cases = {
      {"plain / slash", "\"plain / slash\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x7f\0", 4), "\"\\u0001\\u001f\x7f\\u0000\""},
      {"\xE4\xBD\xA0\xF0\x9F\x98\x80", "\"\xE4\xBD\xA0\xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD, so the output always reads back.
      {"a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    base::append_json_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  const Json value = Json::parse(R"({"a":[],"b":{},"c":[1,{"d":[true,null]}],"e":"x"})");
  EXPECT_EQ(base::write_json_value(value), R"({"a":[],"b":{},"c":[1,{"d":[true,null]}],"e":"x"})");
  // Each level indents by two spaces, empty containers stay on one line, and no newline follows
  // the last brace.
  EXPECT_EQ(base::write_json_value(value, base::JsonLayout::Pretty),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": [\n"
            "        true,\n"
            "        null\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"x\"\n"
            "}");
  EXPECT_EQ(base::write_json_value(Json::array(), base::JsonLayout::Pretty), "[]");
  EXPECT_EQ(base::write_json_value(Json(7), base::JsonLayout::Pretty), "7");
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double value;
    std::string json;     // as written
    std::string message;  // as error messages show it
  };
  // Whole values keep ".0", so they read back as floating point. Digits are the fewest that name
  // the same double, and the exponent form takes over for very large and very small values:
  // 123456789012345.0 is spelled out but 1e16 is not, -0.0025 is but 1e-7 is not.
  const std::vector<Case> cases = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {100.0, "100.0", "100.0"},
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {-2.5e-3, "-0.0025", "-0.0025"},
      {1e-7, "1e-7", "1e-7"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e16, "1e16", "1e16"},
      {123456789012345.0, "123456789012345.0", "123456789012345.0"},
      {1e21, "1e21", "1e21"},
      {1.8446744073709552e19, "1.8446744073709552e19", "1.8446744073709552e19"},
      {5e-324, "5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    base::JsonWriter(out).float_number(c.value);
    EXPECT_EQ(out, c.json) << c.value;
    EXPECT_EQ(base::float_message_text(c.value), c.message) << c.value;
  }
  std::string out;
  base::JsonWriter writer(out);
  // The calls pass no commas; the writer puts them between the elements.
  writer.begin_array();
  // JSON has no form for infinity or NaN, so both become null and the array stays readable.
  writer.float_number(std::numeric_limits<double>::infinity());
  writer.float_number(std::nan(""));
  // The largest unsigned and smallest signed 64-bit integers must come out digit for digit, which
  // a detour through double would lose.
  writer.unsigned_number(18446744073709551615u);
  writer.signed_number(std::numeric_limits<std::int64_t>::min());
  writer.end_array();
  EXPECT_EQ(out, "[null,null,18446744073709551615,-9223372036854775808]");
}

TEST(JsonError, DisplayAndMessageTexts) {
  EXPECT_EQ((base::JsonError{"missing field `a`", 0, 0}).display(), "missing field `a`");
  EXPECT_EQ((base::JsonError{"trailing comma", 3, 0}).display(), "trailing comma at line 3 column 0");
  EXPECT_EQ(base::to_error({"x", 1, 2}).message, "x at line 1 column 2");
  EXPECT_EQ(base::to_error({"x", 1, 2}).kind, base::ErrorKind::Parse);
  // The found string is quoted and escaped, so its newline appears as a backslash and n and the
  // message stays on one line.
  EXPECT_EQ(base::JsonError::invalid_type(base::JsonFound::string("a\"b\\c\nd"), "a map").message,
            R"(invalid type: string "a\"b\\c\nd", expected a map)");
  EXPECT_EQ(base::JsonError::invalid_length(3, "struct Req with 4 elements").message,
            "invalid length 3, expected struct Req with 4 elements");
  const std::vector<std::string> none;
  EXPECT_EQ(base::JsonError::unknown_variant("x", none).message,
            "unknown variant `x`, there are no variants");
}

}  // namespace json_writer_test
