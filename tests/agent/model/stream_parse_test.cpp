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

// The text is pasted into the JSON without escaping, so it must already be valid inside a JSON
// string.
std::string content(const std::string& text) {
  return data(R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})");
}

TEST(StreamParse, FramesLinesAcrossChunksWithCrlfAndBothDoneForms) {
  struct Case {
    std::string name;
    // Fed one after another to a single reader. The expected calls are what the sink has recorded
    // by the end, and done tells whether some feed returned Done.
    std::vector<std::string> chunks;
    std::vector<std::string> calls;
    bool done;
  };
  const std::string hello = content("Hel");
  // The first case cuts after byte 17, just behind the colon of "choices", so the first chunk
  // holds no complete line and must be kept until the second arrives. The case without a final
  // line feed shows the same rule for [DONE]: an unfinished line is not acted on.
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
      // Feeding ends at Done, so the case with text after [DONE] puts both in one chunk: there the
      // reader itself has to drop the rest.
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
  // The bound is lowered to 64 bytes to keep the input small. A null sink is accepted when no live
  // output is wanted.
  StreamReader reader(nullptr, 64);
  EXPECT_EQ(reader.feed(std::string(60, 'x')), StreamReader::Outcome::More);
  // The line feed ends the 60 waiting bytes, and the 64 that follow sit exactly at the bound,
  // which is still allowed. One more byte makes 65 and breaks the stream.
  EXPECT_EQ(reader.feed("\n" + std::string(64, 'y')),
            StreamReader::Outcome::More);  // a complete line frees it
  EXPECT_EQ(reader.feed("y"), StreamReader::Outcome::LineTooLong);
  EXPECT_EQ(StreamReader::kMaxLineBytes, 16u << 20);
}

TEST(StreamParse, ReasoningAndContentInOneChunkToolCallsByIndexAndUsage) {
  RecordingSink sink;
  StreamReader reader(&sink);
  reader.feed(data(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})"));
  // Reasoning that shares a chunk with content is not reported to the sink, yet it is gathered:
  // the calls list only "think", while the reply holds "think more". The empty content in the next
  // chunk causes no call.
  reader.feed(data(R"({"choices":[{"delta":{"reasoning_content":" more","content":"Hi"}}]})"));
  reader.feed(data(R"({"choices":[{"delta":{"content":""}}]})"));
  // Starting at index 1 leaves an empty entry at index 0. That is why the state counts two calls
  // while the finished reply has one: the nameless entry is dropped.
  reader.feed(data(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c9","function":{"name":"read","arguments":"{\"pa"}}]}}]})"));
  // Empty id and name must not overwrite "c9" and "read". The argument pieces are joined in order,
  // giving {"path":1}.
  reader.feed(data(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"","function":{"name":"","arguments":"th\":1}"}}]}}]})"));
  reader.feed(
      data(R"({"choices":[{"delta":{"tool_calls":[{"index":256,"id":"far","function":{"name":"x"}}]}}]})"));
  reader.feed(data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"));
  // Usage comes in a chunk with no choices, after the finish reason, so reading must go on past
  // it. When both cache counts are present, cached_tokens wins: 4, not 9.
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
  // Each entry is id, name and argument text. Arguments need only be valid JSON, not an object, so
  // the last call with "[1]" is kept.
  std::vector<agent::PartialToolCall> calls = {
      {"", "a", ""},               // made-up id, "{}"
      {"", "", "{}"},              // nameless: dropped
      {"k", "broken", "{\"x\":"},  // cut off: dropped with a warning
      {"", "b", "[1]"},
  };
  // Captured around this one call, because the whole text is compared: the broken call gives one
  // warning and the nameless one is dropped silently.
  testing::internal::CaptureStderr();
  const auto out = agent::collect_stream_tool_calls(calls);
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].id.starts_with("call_")) << out[0].id;
  EXPECT_EQ(out[0].input, Json::object());
  EXPECT_TRUE(out[1].id.starts_with("call_")) << out[1].id;
  // Tool replies refer to calls by id, so two made-up ids in one answer must differ.
  EXPECT_NE(out[0].id, out[1].id);
  EXPECT_EQ(warnings, "[model] 工具 broken 的参数不是合法 JSON（疑似截断），已丢弃\n");

  const agent::ModelReply empty = agent::stream_reply_from_state({});
  EXPECT_EQ(empty, agent::ModelReply{});
}

// Fragments without "index": the call gathered last goes on, unless a fragment brings an id other
// than that call's, which starts the next call (servers that send each call whole in one fragment).
TEST(StreamParse, FragmentsWithoutIndexStartACallWithEachNewId) {
  struct Case {
    const char* name;
    std::vector<std::string> fragments;
    std::vector<agent::ToolCall> calls;
  };
  // The argument is pasted into the tool_calls array, so a string with two objects and a comma
  // makes two fragments in one chunk, as the last case does.
  const auto fragment = [](const std::string& call) {
    return data(R"({"choices":[{"delta":{"tool_calls":[)" + call + "]}}]}");
  };
  // Built through Json so that quotes and braces in the arguments are escaped correctly.
  const auto piece = [](const char* id, const char* name, const char* arguments) {
    return Json{{"id", id}, {"function", {{"name", name}, {"arguments", arguments}}}}.dump();
  };
  // The two cases named "the name in each piece" repeat id and name, so only the arguments can
  // tell whether a call goes on. In the first, {"t":"}{ is still inside a string, so the next
  // piece continues it. In the second, {"p":"{"} is already complete, braces in the text not
  // counting, so the following {} starts a second call with the same id.
  const std::vector<Case> cases = {
      {"each call whole in a fragment",
       {fragment(R"({"id":"a","function":{"name":"read","arguments":"{\"p\":1}"}})"),
        fragment(R"({"id":"b","function":{"name":"list","arguments":"{}"}})")},
       {{"a", "read", Json::parse(R"({"p":1})")}, {"b", "list", Json::object()}}},
      {"one call in pieces, its id only in the first",
       {fragment(R"({"id":"a","function":{"name":"read","arguments":"{\"p\""}})"),
        fragment(R"({"function":{"arguments":":1}"}})")},
       {{"a", "read", Json::parse(R"({"p":1})")}}},
      {"one call in pieces, its id in each",
       {fragment(R"({"id":"a","function":{"name":"read","arguments":"{\"p\""}})"),
        fragment(R"({"id":"a","function":{"arguments":":1}"}})")},
       {{"a", "read", Json::parse(R"({"p":1})")}}},
      {"the name in each piece, braces and quotes inside a text",
       {fragment(piece("a", "write", "{\"t\":\"}{")), fragment(piece("a", "write", "\\\"}\"}"))},
       {{"a", "write", Json{{"t", "}{\"}"}}}}},
      {"the name in each piece, a whole call with a brace in a text, then the next one",
       {fragment(piece("a", "read", "{\"p\":\"{\"} ")), fragment(piece("a", "read", "{}"))},
       {{"a", "read", Json{{"p", "{"}}}, {"a", "read", Json::object()}}},
      {"two fragments of one array, two calls",
       {fragment(R"({"id":"a","function":{"name":"read","arguments":"{}"}},)"
                 R"({"id":"b","function":{"name":"list","arguments":"{}"}})")},
       {{"a", "read", Json::object()}, {"b", "list", Json::object()}}},
  };
  for (const Case& c : cases) {
    StreamReader reader(nullptr);
    for (const std::string& f : c.fragments) reader.feed(f);
    EXPECT_EQ(agent::stream_reply_from_state(reader.take_state()).tool_calls, c.calls) << c.name;
  }

  StreamReader many(nullptr);  // no more calls than the list takes
  // Each fragment has a new id and would start a call, 300 in all. Those beyond the highest
  // permitted index are dropped, so the list stops growing.
  for (int i = 0; i < 300; ++i)
    many.feed(fragment(R"({"id":"c)" + std::to_string(i) + R"(","function":{"name":"t","arguments":"{}"}})"));
  EXPECT_EQ(many.state().tool_calls.size(), agent::kMaxToolCallIndex + 1);
}

TEST(StreamParse, UsageForms) {
  // A missing completion count becomes 0, and so does a negative one in the next check. The cached
  // count stays empty unless reported, with prompt_cache_hit_tokens as the fallback.
  EXPECT_EQ(agent::parse_usage(Json::parse(R"({"prompt_tokens":5})")),
            (agent::ModelUsage{5, 0, std::nullopt}));
  EXPECT_EQ(agent::parse_usage(
                Json::parse(R"({"prompt_tokens":5,"completion_tokens":-1,"prompt_cache_hit_tokens":2})")),
            (agent::ModelUsage{5, 0, 2}));
  // The prompt count decides whether there is usage at all: negative, fractional or absent gives
  // none, which is why the stream test's last usage chunk leaves the earlier numbers alone.
  EXPECT_EQ(agent::parse_usage(Json::parse(R"({"prompt_tokens":-5})")), std::nullopt);
  EXPECT_EQ(agent::parse_usage(Json::parse(R"({"prompt_tokens":1.5})")), std::nullopt);
  EXPECT_EQ(agent::parse_usage(Json::parse(R"([1])")), std::nullopt);
}

}  // namespace stream_parse_test
