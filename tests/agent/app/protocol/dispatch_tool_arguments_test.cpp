// Through the application as the host builds it: a tool call whose arguments cannot be read is left
// out, and the turn says so instead of ending as if the model had asked for nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_tool_arguments_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

// Each case gets its own rig and one turn: the fake model's first answer calls fs_read with broken
// arguments, then the session's events are read back. The turn itself must still end with ok, no
// tool_invoked event may appear, and the notes must name the tool and the cause.
TEST(DispatchToolArguments, ACallWhoseArgumentsCannotBeReadIsSaidInTheTurn) {
  struct Case {
    const char* name;
    std::string arguments;
    const char* cause;
  };
  // The first text is balanced and closed, so only its depth is wrong: the outer object and 200
  // lists make 201 levels, above the 127 the message names. The second stops inside a string, with
  // the object still open.
  const Case cases[] = {
      {"nested deeper than the reader allows",
       R"({"path":)" + std::string(200, '[') + std::string(200, ']') + "}", "参数嵌套超过 127 层"},
      {"cut short", R"({"path":"a.txt)", "参数不是合法 JSON（疑似截断）"},
  };
  for (const Case& c : cases) {
    {
      SCOPED_TRACE(c.name);
      DispatchRig rig;
      bool asked = false;
      rig.chat->respond([&](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
        // Only the first request is answered with the broken call; a handler that kept repeating
        // it would have every later request of the turn ask for the tool again.
        if (asked) return std::nullopt;
        asked = true;
        // Parsing without exceptions yields a discarded value for a bad body, which is no object
        // and so takes the unstreamed answer.
        const Json body = Json::parse(r.body, nullptr, false);
        if (body.is_object() && body.value("stream", false))
          return fakes::stream_tool_call("call_1", "fs_read", c.arguments);
        return fakes::whole_tool_call("call_1", "fs_read", c.arguments);
      });
      const Json sent = DispatchRig::parse(
          rig.request(Json{{"cmd", "send"}, {"session_id", "s1"}, {"text", "读一下"}}.dump()));
      ASSERT_EQ(sent["ok"], true) << sent.dump();
      const Json events = DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1"})"));
      ASSERT_EQ(events["ok"], true) << events.dump();
      // All notes are joined before the comparison, so a second note or a repeated one fails the
      // test as well as a wrong text.
      std::string said;
      for (const Json& event : events["data"]["events"]) {
        if (event["kind"] == "note") said += event["text"].get<std::string>();
        EXPECT_NE(event["kind"], "tool_invoked") << event.dump();
      }
      EXPECT_EQ(said, std::string("模型调用工具 fs_read 的") + c.cause + "，这次调用没有执行")
          << events.dump();
    }
  }
}

// A reply of many calls none of which can be read: the first few are said one by one and the rest
// in one note with their number, so that such a reply does not become thousands of lines.
TEST(DispatchToolArguments, ManyCallsThatCannotBeReadAreSaidInAFewNotes) {
  using Ordered = nlohmann::ordered_json;
  // Every call has its own index and id but the same arguments, cut off after the colon, so none
  // of them can be read.
  const auto calls_of = [](std::size_t count) {
    Ordered calls = Ordered::array();
    for (std::size_t i = 0; i < count; ++i)
      calls.push_back({{"index", i},
                       {"id", "call_" + std::to_string(i)},
                       {"type", "function"},
                       {"function", {{"name", "fs_read"}, {"arguments", R"({"path":)"}}}});
    return calls;
  };
  const auto whole = [&](std::size_t count) {
    const Ordered message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls_of(count)}};
    const Ordered body = {
        {"choices", Ordered::array({{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}})}};
    return fakes::ScriptedAnswer().bytes(fakes::http_whole(200, "application/json", body.dump()));
  };
  // The same calls as a server-sent stream: one delta carries them all with a null finish_reason,
  // an empty delta then gives "tool_calls" as the reason, and the [DONE] line and the last chunk
  // close the stream and the HTTP body.
  const auto streamed = [&](std::size_t count) {
    const auto event = [](const Ordered& delta, const Ordered& finish) {
      const Ordered chunk = {
          {"choices", Ordered::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
      return fakes::http_chunk("data: " + chunk.dump() + "\n\n");
    };
    fakes::ScriptedAnswer answer;
    answer.bytes(fakes::http_head(200, {{"Content-Type", "text/event-stream"}}, fakes::BodyFraming::Chunked));
    answer.bytes(event(Ordered{{"tool_calls", calls_of(count)}}, Ordered()));
    answer.bytes(event(Ordered::object(), "tool_calls"));
    answer.bytes(fakes::http_chunk("data: [DONE]\n\n"));
    answer.bytes(std::string(fakes::kLastChunk));
    return answer;
  };
  // The streamed path keeps at most 256 calls of a reply.
  for (const std::size_t count : {std::size_t{3000}, std::size_t{256}}) {
    SCOPED_TRACE(count);
    DispatchRig rig;
    bool asked = false;
    std::size_t answered = 0;  // the calls the reply held
    rig.chat->respond([&](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
      if (asked) return std::nullopt;
      asked = true;
      const Json body = Json::parse(r.body, nullptr, false);
      const bool stream = body.is_object() && body.value("stream", false);
      // The expected number depends on the path taken: for 3000 calls it is 256 when streamed and
      // 3000 when whole, so the last note must count 251 or 2995. For 256 calls both paths give
      // 251.
      answered = stream ? std::min<std::size_t>(count, 256) : count;
      if (stream) return streamed(answered);
      return whole(count);
    });
    // What the turn writes to stderr is swallowed. The capture is closed before the first ASSERT,
    // since a return with it open would make the next CaptureStderr abort.
    testing::internal::CaptureStderr();
    const Json sent = DispatchRig::parse(
        rig.request(Json{{"cmd", "send"}, {"session_id", "s1"}, {"text", "读一下"}}.dump()));
    (void)testing::internal::GetCapturedStderr();
    ASSERT_EQ(sent["ok"], true) << sent.dump();
    const Json events = DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1"})"));
    ASSERT_EQ(events["ok"], true);
    std::vector<std::string> notes;
    for (const Json& event : events["data"]["events"])
      if (event["kind"] == "note") notes.push_back(event["text"].get<std::string>());
    // Five calls are said one by one and one note covers the rest, which makes six however many
    // calls came. The emptiness check guards front() and back() below.
    ASSERT_LE(notes.size(), 6u);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front(), "模型调用工具 fs_read 的参数不是合法 JSON（疑似截断），这次调用没有执行");
    EXPECT_EQ(notes.size(), 6u);
    EXPECT_EQ(notes.back(),
              "另有 " + std::to_string(answered - 5) + " 个工具调用的参数无法读取，这些调用都没有执行");
  }
}

}  // namespace
}  // namespace agent::app::dispatch_tool_arguments_test
