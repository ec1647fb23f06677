// The message text check, which compares member names and text without decoding them where no
// escape makes that differ, against a reading of the whole body through the strict JSON reader.
#include "app/local_store/message_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fwd.hpp"
#include "base/json_reader.hpp"

namespace app::local_store {
namespace {

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Collects the text of `value`: the strings of the members named like message text, at any depth.
void collect_text(const base::Json& value, bool searchable, std::vector<std::string>& out) {
  if (value.is_string()) {
    if (searchable) out.push_back(lower_ascii(value.get<std::string>()));
  } else if (value.is_array()) {
    for (const auto& item : value) collect_text(item, searchable, out);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      const bool text = key == "body" || key == "text" || key == "name" || key == "address" || key == "note";
      collect_text(item, text, out);
    }
  }
}

bool reference_contains(const std::string& body, const std::string& needle) {
  auto value = base::parse_json_text(body, base::decode_json_value);
  if (!value) return false;
  std::vector<std::string> texts;
  collect_text(*value, true, texts);
  for (const auto& text : texts)
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

TEST(MessageTextScan, EscapesInNamesAndTextAgreeWithTheDecodedBody) {
  const std::vector<std::string> bodies = {
      R"({"id":"a","body":"Weather today","gramId":"100001"})",
      R"({"b\u006fdy":"escaped name","gramId":1})",              // a text member named with an escape
      R"({"gram\u0049d":"weather","body":"x"})",                 // a plain member named with one
      R"({"body":"caf\u00e9 \"quoted\" back\\slash"})",          // escapes inside the text
      R"({"body":"pair \ud83d\ude00 end","note":"n\u006fte"})",  // a surrogate pair, an escaped letter
      R"({"media":{"kind":"file","name":"Report.PDF","text":"caption"},"body":""})",
      R"({"list":[{"note":"deep"},"not text"],"body":["in","an array"]})",
      R"("a bare \"string\" message")",
      R"({ "body" : "spaced" , "from" : "body" })",
      R"({"body":"end at the last character x"})",
  };
  const std::vector<std::string> needles = {"weather", "gramid", "escaped",  "café",       "\"quoted\"",
                                            "k\\s",    "😀",      "note",     "report.pdf", "caption",
                                            "file",    "deep",   "not text", "an array",   "bare",
                                            "spaced",  "body",   "x",        "e"};
  for (const auto& body : bodies)
    for (const auto& needle : needles)
      EXPECT_EQ(message_text_contains(body, needle), reference_contains(body, needle))
          << body << " / " << needle;
}

// Bodies put together from random pieces, each looked for with needles cut from its own text and
// from member names.
TEST(MessageTextScan, RandomBodiesAgreeWithTheDecodedBody) {
  // Distinct once decoded: the reader keeps only the last of a repeated name.
  const std::vector<std::string> keys = {"body", "text",         "name",  "addr\\u0065ss", "note",
                                         "from", "gram\\u0049d", "media", "kind"};
  const std::vector<std::string> texts = {"Hello",  "w\\u00e9ather", "a\\\"b", "x\\\\y",
                                          "ta\\tb", "你好",          "Gram",   ""};
  std::mt19937 random(7);
  const auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  for (int round = 0; round < 400; ++round) {
    std::string body = "{";
    std::vector<std::string> names = keys;
    std::shuffle(names.begin(), names.end(), random);
    const int members = std::uniform_int_distribution<int>(1, 5)(random);
    for (int m = 0; m < members; ++m) {
      if (m > 0) body += ",";
      body += "\"" + names[static_cast<std::size_t>(m)] + "\":";
      switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:
          body += "\"" + pick(texts) + pick(texts) + "\"";
          break;
        case 1:
          body += "{\"" + pick(keys) + "\":\"" + pick(texts) + "\"}";
          break;
        case 2:
          body += "[\"" + pick(texts) + "\",42]";
          break;
        default:
          body += "12";
      }
    }
    body += "}";
    for (const std::string& needle :
         {std::string("hello"), std::string("wéather"), std::string("a\"b"), std::string("x\\y"),
          std::string("gram"), std::string("body"), std::string("好g"), std::string("\t")}) {
      EXPECT_EQ(message_text_contains(body, needle), reference_contains(body, needle))
          << body << " / " << needle;
    }
  }
}

// Malformed text matches only where the scan found the needle before the fault.
TEST(MessageTextScan, MalformedBodies) {
  struct Case {
    std::string body;
    bool found;
  };
  const Case cases[] = {
      {R"({"from":"\uZZZZ","body":"needle"})", false},  // a bad escape in a name's value ends the scan
      {R"({"body":"needle","from":"\uZZZZ"})", true},   // after the match it is not reached
      {R"({"body":"needle)", false},                    // an unended string
      {R"({"body" "needle"})", false},                  // no colon
      {R"({body:"needle"})", false},                    // a bare name
  };
  for (const auto& c : cases) EXPECT_EQ(message_text_contains(c.body, "needle"), c.found) << c.body;
}

}  // namespace
}  // namespace app::local_store
