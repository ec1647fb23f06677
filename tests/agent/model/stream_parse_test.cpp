// Framing and parsing of streamed answers, and the reply assembled from them.
#include "agent/model/stream_parse.hpp"

#include "agent/model/completion_parse.hpp"

#include <gtest/gtest.h>

#include "agent/model/recording_sink.hpp"

namespace stream_parse_test {

using agent::Json;
using agent::StreamReader;
using model_test::RecordingSink;

std::string data(const std::string& json) { return "data: " + json + "\n\n"; }

std::string content(const std::string& text) {
  return data(R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})");
}

TEST(StreamParse, FramesLinesAcrossChunksWithCrlfAndBothDoneForms) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> calls;
    bool done;
  };
  const std::string hello = content("Hel");
  const std::vector<Case> cases = {
      {"split mid-line", {hello.substr(0, 17), hello.substr(17), "data: [DONE]\n"}, {"text:Hel"}, true},
      {"CRLF, no space",
       {"data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata:[DONE]\r\n"},
       {"text:a"},
       true},
      {"two lines in a chunk", {content("a") + content("b")}, {"text:a", "text:b"}, false},
      {"lines after [DONE] are not read", {"data: [DONE]\n" + content("late")}, {}, true},
      {"other lines ignored",
       {": ping\nevent: x\nid: 3\nDATA: [DONE]\n[DONE]\n" + content("ok")},
       {"text:ok"},
       false},
      {"not JSON skipped", {"data: {nope\ndata: {\"a\":1} x\n" + content("ok")}, {"text:ok"}, false},
      {"last line without line feed", {"data: [DONE]"}, {}, false},
      {"invalid UTF-8 replaced",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}\n"},
       {"text:a\xEF\xBF\xBD"},
       false},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    StreamReader reader(&sink);
    bool done = false;
    for (const auto& chunk : c.chunks) {
      if (reader.feed(chunk) == StreamReader::Outcome::Done) {
        done = true;
        break;
      }
    }
    EXPECT_EQ(done, c.done) << c.name;
    EXPECT_EQ(sink.calls(), c.calls) << c.name;
  }
}

TEST(StreamParse, ALineWithoutLineFeedPastTheBoundBreaksTheStream) {
  StreamReader reader(nullptr, 64);
  EXPECT_EQ(reader.feed(std::string(60, 'x')), StreamReader::Outcome::More);
  EXPECT_EQ(reader.feed("\n" + std::string(64, 'y')),
            StreamReader::Outcome::More);  // a complete line frees it
  EXPECT_EQ(reader.feed("y"), StreamReader::Outcome::LineTooLong);
  EXPECT_EQ(StreamReader::kMaxLineBytes, 16u << 20);
}

TEST(StreamParse, ReasoningAndContentInOneChunkToolCallsByIndexAndUsage) {
  RecordingSink sink;
  StreamReader reader(&sink);
  reader.feed(data(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})"));
  reader.feed(data(R"({"choices":[{"delta":{"reasoning_content":" more","content":"Hi"}}]})"));
  reader.feed(data(R"({"choices":[{"delta":{"content":""}}]})"));
  reader.feed(data(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c9","function":{"name":"read","arguments":"{\"pa"}}]}}]})"));
  reader.feed(data(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"name":"","arguments":"th\":1}"}}]}}]})"));
  reader.feed(
      data(R"({"choices":[{"delta":{"tool_calls":[{"index":256,"id":"far","function":{"name":"x"}}]}}]})"));
  reader.feed(data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"));
  reader.feed(data(
      R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4},"prompt_cache_hit_tokens":9}})"));
  reader.feed(data(R"({"choices":[],"usage":{"completion_tokens":99}})"));  // no prompt tokens: kept as was

  EXPECT_EQ(sink.calls(), (std::vector<std::string>{"reasoning:think", "text:Hi"}));
  EXPECT_TRUE(reader.state().finished);
  EXPECT_EQ(reader.state().tool_calls.size(), 2u);  // index 256 ignored
  const agent::ModelReply reply = agent::stream_reply_from_state(reader.take_state());
  EXPECT_EQ(reply.text, "Hi");
  EXPECT_EQ(reply.reasoning, "think more");
  ASSERT_EQ(reply.tool_calls.size(), 1u);
  EXPECT_EQ(reply.tool_calls[0], (agent::ToolCall{"c9", "read", Json::parse(R"({"path":1})")}));
  EXPECT_EQ(reply.usage, (agent::ModelUsage{12, 3, 4}));
}

TEST(StreamParse, FinishingToolCallsMakesUpIdsAndDropsBrokenArguments) {
  std::vector<agent::PartialToolCall> calls = {
      {"", "a", ""},               // made-up id, "{}"
      {"", "", "{}"},              // nameless: dropped
      {"k", "broken", "{\"x\":"},  // cut off: dropped with a warning
      {"", "b", "[1]"},
  };
  testing::internal::CaptureStderr();
  const auto out = agent::collect_stream_tool_calls(calls);
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].id.starts_with("call_"));
  EXPECT_EQ(out[0].input, Json::object());
  const auto first = std::stoull(out[0].id.substr(5));
  EXPECT_EQ(out[1].id, "call_" + std::to_string(first + 1));
  EXPECT_EQ(warnings, "[model] 工具 broken 的参数不是合法 JSON（疑似截断），已丢弃\n");

  const agent::ModelReply empty = agent::stream_reply_from_state({});
  EXPECT_EQ(empty, agent::ModelReply{});
}

TEST(StreamParse, UsageForms) {
  EXPECT_EQ(agent::parse_usage(Json::parse(R"({"prompt_tokens":5})")),
            (agent::ModelUsage{5, 0, std::nullopt}));
  EXPECT_EQ(agent::parse_usage(
                Json::parse(R"({"prompt_tokens":5,"completion_tokens":-1,"prompt_cache_hit_tokens":2})")),
            (agent::ModelUsage{5, 0, 2}));
  EXPECT_EQ(agent::parse_usage(Json::parse(R"({"prompt_tokens":-5})")), std::nullopt);
  EXPECT_EQ(agent::parse_usage(Json::parse(R"({"prompt_tokens":1.5})")), std::nullopt);
  EXPECT_EQ(agent::parse_usage(Json::parse(R"([1])")), std::nullopt);
}

}  // namespace stream_parse_test
