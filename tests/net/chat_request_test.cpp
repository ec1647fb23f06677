// The chat-completion request reader: both forms, defaults, type and range refusals, the nesting
// limit (inside skipped members too), and the f32 temperature.
#include "net/chat_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace chat_request_test {

using net::ChatMessage;
using net::read_chat_request;

// Feeds JSON text to read_chat_request and compares the resulting fields or the error, whose
// displayed text ends in a line and column. The last test enters another way: an already parsed
// value goes through chat_messages_of, and the list is written back out by chat_messages_value.
// Errors on that path carry no position, since there is no text to point into. The tests share no
// state and can run in any order.
TEST(ChatRequest, ReadsBothFormsWithTheirDefaults) {
  auto bare = read_chat_request(R"({"messages": []})");
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->model, "");
  EXPECT_TRUE(bare->messages.empty());
  EXPECT_FALSE(bare->temperature);
  EXPECT_FALSE(bare->max_tokens);
  EXPECT_FALSE(bare->stream);

  // Members come in reverse order with unknown ones (tools, name, tool_calls) among them, and
  // whitespace surrounds the object; none of this may matter. 4294967295 is 2^32 - 1, the largest
  // max_tokens that fits; the refusal table below holds the next number up. The integer 1 is
  // accepted as a temperature, and the first message, having no content, gets an empty one.
  auto full = read_chat_request(
      " {\"tools\":[{\"a\":{}}],\"stream\":true,\"max_tokens\":4294967295,\"temperature\":1,"
      "\"messages\":[{\"role\":\"user\",\"name\":\"x\",\"tool_calls\":[]},{\"content\":\"\\u4e2d\",\"role\":"
      "\"any\"}],\"model\":\"m\"}\n");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->model, "m");
  EXPECT_EQ(full->messages, (std::vector<ChatMessage>{{"user", ""}, {"any", "中"}}));
  EXPECT_EQ(full->temperature, 1.0f);
  EXPECT_EQ(full->max_tokens, 4294967295u);
  EXPECT_TRUE(full->stream);

  // Null equals absence for these two optional members only; the table below refuses it for
  // stream, model and content.
  auto nulls = read_chat_request(R"({"messages":[],"temperature":null,"max_tokens":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->temperature);
  EXPECT_FALSE(nulls->max_tokens);

  // The array form goes by position: model, messages, temperature, max_tokens, stream, and within
  // a message role, then content.
  auto positional = read_chat_request(R"(["m", [["user", "hi"]], 0.5, 128, true])");
  ASSERT_TRUE(positional) << positional.error().display();
  EXPECT_EQ(positional->model, "m");
  EXPECT_EQ(positional->messages, (std::vector<ChatMessage>{{"user", "hi"}}));
  EXPECT_EQ(positional->temperature, 0.5f);
  EXPECT_EQ(positional->max_tokens, 128u);
  EXPECT_TRUE(positional->stream);

  // Elements missing from the end take their defaults, as long as messages and each role are
  // present.
  auto short_message = read_chat_request(R"(["m", [["user"]]])");
  ASSERT_TRUE(short_message);
  EXPECT_EQ(short_message->messages, (std::vector<ChatMessage>{{"user", ""}}));
  EXPECT_FALSE(short_message->stream);

  // A number is narrowed to the nearest float; one beyond its range is an infinity.
  auto narrowed = read_chat_request(R"({"messages":[],"temperature":0.1})");
  ASSERT_TRUE(narrowed);
  // 0.1f and the double 0.1 differ, so this equality would fail if the value were kept unrounded.
  EXPECT_EQ(narrowed->temperature, 0.1f);
  auto huge = read_chat_request(R"({"messages":[],"temperature":-1e300})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->temperature, -std::numeric_limits<float>::infinity());
}

TEST(ChatRequest, RefusesWithTheReadersTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Columns count from 1. A missing field is reported at the closing brace: {"model": "m"} is 14
  // characters long, hence column 14. A wrong scalar is reported at its last character, but a
  // wrong array just before its bracket, hence 35 and not 36. A duplicate is caught at the end of
  // the second name, before its value is read. In the array form the reported length is the index
  // of the missing required element, so [] and ["m"] both give 1.
  const Case cases[] = {
      {"{}", "missing field `messages` at line 1 column 2"},
      {R"({"model": "m"})", "missing field `messages` at line 1 column 14"},
      {R"({"messages":[{"content":"c"}]})", "missing field `role` at line 1 column 28"},
      {R"({"messages":[{"role":"u","content":null}]})",
       "invalid type: null, expected a string at line 1 column 39"},
      {R"({"messages":[{"role":"u","content":[{"type":"text"}]}]})",
       "invalid type: sequence, expected a string at line 1 column 35"},
      {R"({"messages":[[]]})",
       "invalid length 0, expected struct ChatMessage with 2 elements at line 1 column 15"},
      {R"({"messages":[5]})", "invalid type: integer `5`, expected struct ChatMessage at line 1 column 14"},
      {R"({"messages":[],"max_tokens":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {R"({"messages":[],"max_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"messages":[],"max_tokens":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 31"},
      {R"({"messages":[],"temperature":"1"})",
       "invalid type: string \"1\", expected f32 at line 1 column 32"},
      {R"({"messages":[],"stream":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 30"},
      {R"({"messages":[],"stream":null})", "invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"messages":[],"model":null})", "invalid type: null, expected a string at line 1 column 27"},
      {R"({"messages":[],"stream":true,"stream":true})", "duplicate field `stream` at line 1 column 37"},
      {R"(["m"])", "invalid length 1, expected struct ChatRequest with 5 elements at line 1 column 5"},
      {"[]", "invalid length 1, expected struct ChatRequest with 5 elements at line 1 column 2"},
      {R"(["m", [], 0.5, 128, true, 1])", "trailing characters at line 1 column 27"},
      {R"({"messages":[]} {})", "trailing characters at line 1 column 17"},
      {R"({"messages":[]}x)", "trailing characters at line 1 column 16"},
      {R"("text")", "invalid type: string \"text\", expected struct ChatRequest at line 1 column 6"},
      {"12", "invalid type: integer `12`, expected struct ChatRequest at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct ChatRequest at line 1 column 4"},
      {"null", "invalid type: null, expected struct ChatRequest at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto read = read_chat_request(c.input);
    // An accepted input has no error to read, so this ends the test, while a wrong text below lets
    // the remaining cases run.
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().display(), c.error) << c.input;
  }
}

// 127 levels are read, 128 refused, whether the deep value is a member or skipped.
TEST(ChatRequest, NestingStopsAt128LevelsAlsoInSkippedMembers) {
  // The count includes the request object, so 127 gives 126 nested arrays. It must be at least 1,
  // or the negative length would convert to a huge size.
  const auto with_junk = [](int levels) {
    // The request object is the first level.
    return R"({"messages":[],"junk":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(read_chat_request(with_junk(127)));
  auto deep = read_chat_request(with_junk(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // The same limit reached through objects: 127 nested ones plus the request object make 128
  // levels. The innermost 1 is a scalar and adds none.
  std::string objects = R"({"messages":[],"junk":)";
  for (int i = 0; i < 127; ++i) objects += R"({"a":)";
  objects += "1";
  for (int i = 0; i < 127; ++i) objects += "}";
  objects += "}";
  auto refused = read_chat_request(objects);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

TEST(ChatRequest, MessagesOfAParsedValue) {
  const auto list = net::chat_messages_of(nlohmann::ordered_json::parse(
      R"([{"role":"user","content":"hi","name":"n"},["assistant"],{"role":"system"}])"));
  ASSERT_TRUE(list) << list.error().display();
  // Writing gives both members for every message, role first, even where content was absent on
  // reading; the unknown name is dropped.
  EXPECT_EQ(
      net::chat_messages_value(*list).dump(),
      R"([{"role":"user","content":"hi"},{"role":"assistant","content":""},{"role":"system","content":""}])");
  EXPECT_EQ(net::chat_messages_of(nlohmann::ordered_json::parse(R"({"role":"u"})")).error().display(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(net::chat_messages_of(nlohmann::ordered_json::parse(R"([{"content":"c"}])")).error().display(),
            "missing field `role`");
}

}  // namespace chat_request_test
