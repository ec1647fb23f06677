#include "base/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json_record.hpp"

namespace json_reader_test {

using base::Json;

std::string value_error(std::string_view text) {
  auto r = base::parse_json_text(text, base::decode_json_value);
  return r ? "ok: " + r->dump() : r.error().display();
}

std::string list_error(std::string_view text) {
  auto r = base::parse_json_text(text, base::decode_json_value_list);
  return r ? "ok" : r.error().display();
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(JsonReader, SyntaxErrorsCarryTheirTextAndPosition) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r ", "EOF while parsing a value at line 2 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"1\f", "trailing characters at line 1 column 2"},
      {"1 \n x", "trailing characters at line 2 column 2"},
      // Literals.
      {"n", "EOF while parsing a value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulla", "trailing characters at line 1 column 5"},
      {"truz", "expected ident at line 1 column 4"},
      {"faz", "expected ident at line 1 column 3"},
      {"True", "expected value at line 1 column 1"},
      // Numbers.
      {"+", "expected value at line 1 column 1"},
      {".0", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"00", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"0x80", "trailing characters at line 1 column 2"},
      {"0.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1.e1", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e400", "number out of range at line 1 column 8"},
      {"100e777777777777777777777777777", "number out of range at line 1 column 14"},
      {"[1e400]", "number out of range at line 1 column 6"},
      // Strings.
      {"\"", "EOF while parsing a string at line 1 column 1"},
      {"\"lol", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD83Cx\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD83C\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD83C", "EOF while parsing a string at line 1 column 7"},
      // An offending line feed stands on the line it ends; one before the point of an error does not.
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\\n\"", "invalid escape at line 1 column 3"},
      {"\"\\uD83C\n", "unexpected end of hex escape at line 1 column 8"},
      {"1.\n", "invalid number at line 1 column 3"},
      {"tr\nue", "expected ident at line 1 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"[1\n,\n\n2 3]", "expected `,` or `]` at line 4 column 3"},
      {"\"\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      // Arrays.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[ ", "EOF while parsing a list at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[]a", "trailing characters at line 1 column 3"},
      // Objects.
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1", "key must be a string at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{}a", "trailing characters at line 1 column 3"},
      // Lines and columns count bytes of the line.
      {"{\n  \"a\": [1,\n  2,]}", "trailing comma at line 3 column 5"},
      {"\"你好\" x", "trailing characters at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.input), c.expected) << c.input;
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct NumberCase {
    std::string input;
    Json::value_t type;
    std::string dump;
  };
  const std::vector<NumberCase> cases = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"-0", Json::value_t::number_float, "-0.0"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1e2", Json::value_t::number_float, "100.0"},
      {"2.5E-3", Json::value_t::number_float, "0.0025"},
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"-1e-99999999999", Json::value_t::number_float, "-0.0"},
      {"0.1", Json::value_t::number_float, "0.1"},
  };
  for (const auto& c : cases) {
    auto r = base::parse_json_text(c.input, base::decode_json_value);
    ASSERT_TRUE(r) << c.input << ": " << r.error().display();
    EXPECT_EQ(r->type(), c.type) << c.input;
    EXPECT_EQ(r->dump(), c.dump) << c.input;
  }
}

TEST(JsonReader, StringsDecodeEscapesAndCheckUtf8) {
  auto r =
      base::parse_json_text(R"("a\"\\\/\b\f\n\r\t\u00e9\u4F60\ud83d\ude00\u0000z")", base::decode_json_value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<std::string>(),
            std::string("a\"\\/\b\f\n\r\t\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80\0z", 20));

  // Invalid UTF-8 inside a string fails once the string is read, in text and bytes alike; outside
  // a string any such byte is a syntax error.
  const std::string bad = "[\"ok\", \"a\xFF\x62\"]";
  EXPECT_EQ(value_error(bad), "invalid unicode code point at line 1 column 12");
  auto from_bytes = base::parse_json_bytes(base::as_bytes(bad), base::decode_json_value);
  ASSERT_FALSE(from_bytes);
  EXPECT_EQ(from_bytes.error().display(), "invalid unicode code point at line 1 column 12");
  for (const char* invalid : {"\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE4\xBD\""}) {
    EXPECT_EQ(value_error(invalid).substr(0, 26), "invalid unicode code point") << invalid;
  }
  EXPECT_EQ(value_error("\xFF"), "expected value at line 1 column 1");
  // Long strings take the word-at-a-time path; the checks hold there too.
  std::string long_text = "\"" + std::string(40, 'x') + "\xC3\xA9" + std::string(40, 'y') + "\"";
  EXPECT_TRUE(base::parse_json_text(long_text, base::decode_json_value));
  long_text[30] = '\x01';
  EXPECT_EQ(value_error(long_text),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 31");
}

TEST(JsonReader, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto r = base::parse_json_text(R"({"a":1,"b":2,"a":{"x":[3]}})", base::decode_json_value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"a":{"x":[3]},"b":2})");

  // Big objects find repeated keys through an index; the rule is the same.
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"again\",\"k99\":true}";
  auto big = base::parse_json_text(text, base::decode_json_value);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 100u);
  EXPECT_EQ(big->begin().key(), "k0");
  EXPECT_EQ((*big)["k5"], "again");
  EXPECT_EQ(std::next(big->begin(), 5).key(), "k5");
  EXPECT_EQ((*big)["k99"], true);
}

TEST(JsonReader, NestingBudgetIs127Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(list_error(nested(127)), "ok");
  EXPECT_EQ(list_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Objects count alike: the 128th opening brace is byte 636.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(value_error(objects), "recursion limit exceeded at line 1 column 636");

  // Skipping never recurses and spends nothing: a far deeper value is stepped over.
  const std::string deep = nested(100000) + " 1";
  base::JsonReader reader(deep);
  EXPECT_TRUE(reader.skip_value());
  EXPECT_EQ(reader.skip_whitespace(), '1');
}

// A value built in the process (not read) is measured against the reader's budget without
// recursion, so that it can be refused before dump() or the writer recurse over it.
TEST(JsonReader, BuiltValuesAreMeasuredAgainstTheBudget) {
  auto arrays = [](int depth) {
    Json value = Json::array();
    for (int i = 1; i < depth; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  auto objects_in_array = [](int depth) {  // [ {"k": {"k": … {} } } ], a scalar beside each level
    Json value = Json::object();
    for (int i = 2; i < depth; ++i) value = Json{{"s", 1}, {"k", std::move(value)}};
    return Json::array({"x", std::move(value)});
  };
  struct BuiltCase {
    const char* what;
    Json value;
    int budget;
    bool within;
  };
  const std::vector<BuiltCase> cases = {
      {"scalar", Json(1), 1, true},
      {"empty array under a budget of 1", Json::array(), 1, false},
      {"127 arrays", arrays(127), base::JsonReader::kNestingBudget, true},
      {"128 arrays", arrays(128), base::JsonReader::kNestingBudget, false},
      {"127 levels of objects", objects_in_array(127), base::JsonReader::kNestingBudget, true},
      {"128 levels of objects", objects_in_array(128), base::JsonReader::kNestingBudget, false},
      {"the deep one second in a wide array", Json::array({arrays(3), arrays(200), 1}), 128, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::nests_within_budget(c.value, c.budget), c.within) << c.what;
    // The reader agrees on what it writes.
    if (c.budget == base::JsonReader::kNestingBudget && c.value.is_array() && c.within) {
      EXPECT_TRUE(base::parse_json_text(c.value.dump(), base::decode_json_value)) << c.what;
    }
  }
  EXPECT_FALSE(base::parse_json_text(arrays(128).dump(), base::decode_json_value));
  // Copying a value recurses: this one is only made and measured.
  EXPECT_FALSE(base::nests_within_budget(arrays(100000)));
}

TEST(JsonReader, SkippingChecksSyntax) {
  const std::vector<Case> cases = {
      {"[1,{\"a\":[true,null,\"x\\n\"]},-2.5e+3]", "ok"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[[[", "EOF while parsing a list at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    base::JsonReader reader(c.input);
    std::string got = reader.skip_value() ? "ok" : reader.error().display();
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(JsonReader, ListOfValues) {
  auto r = base::parse_json_text(" [1, \"two\", {\"3\": [null]}] \r\n", base::decode_json_value_list);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[2].dump(), R"({"3":[null]})");
  EXPECT_EQ(list_error("{}"), "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(list_error("\"x\""), "invalid type: string \"x\", expected a sequence at line 1 column 3");
  EXPECT_EQ(list_error("[] []"), "trailing characters at line 1 column 4");
}

// A record with one declared member: every other key is stepped over.
struct Named {
  std::string name;
};

const base::json::RecordSpec& json_spec(std::type_identity<Named>) {
  static const base::json::RecordSpec spec =
      base::json::record<Named>("Named", {base::json::field("name", &Named::name).defaulted()});
  return spec;
}

// A member that the record does not declare is stepped over, and where it is no JSON it fails as
// the same document read as a generic value fails: same text, same line and column. Only a
// number's range is no concern of a value that nobody reads.
TEST(JsonSkippedMember, FailsWhereAndAsAReadValueFails) {
  struct SkipCase {
    const char* what;
    std::string rest;            // the document after {"zz":
    std::string read;            // the generic reader's outcome
    bool skipped_reads = false;  // the record reads all the same
  };
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  const std::vector<SkipCase> cases = {
      {"raw line feed in a string", "\n\n\n\n\"abcdefghijklmno\n\"}", control + " at line 5 column 17"},
      {"no hex digit in a \\u escape", R"("\uD80u0"})", "invalid escape at line 1 column 13"},
      {"high surrogate before a line feed", "\"\\uD83C\n\"}",
       "unexpected end of hex escape at line 1 column 14"},
      {"line feed after a backslash", "\"\\\n\"}", "invalid escape at line 1 column 9"},
      {"misspelt literal across lines", "tr\nue}", "expected ident at line 1 column 9"},
      {"decimal point before a line feed", "1.\n}", "invalid number at line 1 column 9"},
      {"trailing comma in an array", "[1,]}", "trailing comma at line 1 column 10"},
      {"trailing comma in an object", R"({"a":1,}})", "trailing comma at line 1 column 14"},
      {"end after a comma in an object", R"({"a":1,)", "EOF while parsing a value at line 1 column 13"},
      {"end after a minus", "-", "EOF while parsing a value at line 1 column 7"},
      {"end after a decimal point", "1.", "EOF while parsing a value at line 1 column 8"},
      {"lone low surrogate", R"("\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {"number too large for a double", "12.9E+400}", "number out of range at line 1 column 15", true},
      {"integer too large for a double", "-" + std::string(400, '9') + "}",
       "number out of range at line 1 column 407", true},
      {"exponent too long to hold", "1e99999999999}", "number out of range at line 1 column 18", true},
      {"tiny number", "1e-999}", "ok", true},
  };
  auto outcome = [](const auto& result) { return result ? std::string("ok") : result.error().display(); };
  for (const auto& c : cases) {
    const std::string doc = R"({"zz":)" + c.rest;
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(base::parse_json_text(doc, base::decode_json_value)), c.read);
    const std::string skipped = c.skipped_reads ? "ok" : c.read;
    EXPECT_EQ(outcome(base::json::parse_text<Named>(doc)), skipped);
    EXPECT_EQ(outcome(base::json::parse_bytes<Named>(base::as_bytes(doc))), skipped);
  }
}

}  // namespace json_reader_test
