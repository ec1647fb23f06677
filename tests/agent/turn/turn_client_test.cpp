// Whole turns: one through the real model client streaming tool-call deltas from the scripted chat
// server, checked line by line against the log it must write; and a tool that ignores the turn's
// token, which the turn gives up on shortly after the cancel.
#include <boost/asio/detached.hpp>

#include "agent/model/openai_client.hpp"
#include "agent/model/recording_sink.hpp"
#include "fakes/fake_chat_server.hpp"
#include "turn_fixture.hpp"

namespace turn_test {
namespace {

// The second newline is the blank line that ends an SSE event; without it this event and the next
// would be read as one.
std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }

// Sends each piece as an HTTP chunk of its own, so the caller decides where the body is split.
// kLastChunk closes the chunked body, which has no Content-Length to mark its end.
fakes::ScriptedAnswer chunked(const std::vector<std::string>& pieces) {
  fakes::ScriptedAnswer answer;
  answer.bytes(fakes::http_head(200, {{"Content-Type", "text/event-stream"}}, fakes::BodyFraming::Chunked));
  for (const auto& piece : pieces) answer.bytes(fakes::http_chunk(piece));
  answer.bytes(std::string(fakes::kLastChunk));
  return answer;
}

// Scripts two answers because the turn makes two model requests: the first reply asks for the
// tool, the second gives the final text. The log comes back as written JSON strings, not in the
// short form of lines().
asio::awaitable<std::vector<std::string>> client_turn() {
  auto server = co_await fakes::FakeChatServer::start();
  // The arguments arrive in two fragments, {"q" and :"天气"}, and the second carries no id or name.
  // Only index 0 ties them together, so the client has to join them into {"q":"天气"}. Usage comes
  // last, in an event whose choices are empty.
  server->answer(chunked({
      sse(R"({"choices":[{"delta":{"reasoning_content":"look it up"}}]})"),
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"echo","arguments":"{\"q\""}}]}}]})"),
      sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":\"天气\"}"}}]},"finish_reason":"tool_calls"}]})"),
      sse(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})"),
      "data: [DONE]\n\n",
  }));
  // Two content deltas must become the single text "晴。". No usage is scripted here, so the turn's
  // totals stay at the first answer's 12 and 3.
  server->answer(chunked({
      sse(R"({"choices":[{"delta":{"content":"晴"}}]})"),
      sse(R"({"choices":[{"delta":{"content":"。"},"finish_reason":"stop"}]})"),
      "data: [DONE]\n\n",
  }));
  agent::ModelProviderConfig config;
  config.base_url = server->base_url();
  config.model = "m";
  Rig rig;
  rig.tools.register_tool(std::make_shared<FakeTool>("echo"));
  // No co_await inside the builder's expression: GCC 12 mishandles temporaries across one.
  const auto executor = co_await asio::this_coro::executor;
  // Uses the builder directly, since Rig::build() would put in the scripted model; only the rig's
  // tools are used here.
  auto made = *agent::AgentBuilder{}
                   .with_model(agent::build_model_client(config, executor))
                   .with_tools(rig.tools)
                   .build();
  auto convo = conversation();
  agent::TurnLoopArgs args;
  args.input = "天气?";
  args.sink = std::make_shared<model_test::RecordingSink>();
  const auto result = co_await turn(made, convo, std::move(args));
  // Comes before the result check, so a turn that returns an error stops the server too.
  server->stop();
  // The exception leaves through run(), so a failed turn shows its own error text instead of a log
  // mismatch.
  if (!result) throw std::runtime_error(result.error().display());
  std::vector<std::string> out;
  for (const auto& event : convo.log.events) out.push_back(agent::write_session_event(event));
  co_return out;
}

TEST(TurnThroughClient, StreamedToolCallDeltasGiveTheGoldenLog) {
  const std::string ts = R"("ts":"2023-11-14T22:13:20Z")";
  const auto got = run(client_turn());
  // Whole strings are compared, so key order and null against a missing key matter as well. The
  // two steps are the two model replies, and cached_input is null because the scripted usage has
  // no such figure.
  const std::vector<std::string> golden = {
      R"({"seq":1,)" + ts + R"(,"kind":"turn_started","turn":1,"user_input":"天气?"})",
      R"({"seq":2,)" + ts + R"(,"kind":"user_message","text":"天气?","images":[],"files":[]})",
      R"({"seq":3,)" + ts + R"(,"kind":"reasoning","text":"look it up"})",
      R"({"seq":4,)" + ts +
          R"(,"kind":"model_message","text":null,"tool_calls":[{"id":"c1","name":"echo","input":{"q":"天气"}}]})",
      R"({"seq":5,)" + ts +
          R"(,"kind":"tool_invoked","call":{"id":"c1","name":"echo","input":{"q":"天气"}}})",
      R"({"seq":6,)" + ts +
          R"(,"kind":"tool_result","call_id":"c1","ok":true,"output":{"echo":{"q":"天气"}}})",
      R"({"seq":7,)" + ts + R"(,"kind":"model_message","text":"晴。","tool_calls":[]})",
      R"({"seq":8,)" + ts +
          R"(,"kind":"turn_ended","turn":1,"reason":"completed","steps":2,"usage":{"input":12,"output":3,"cached_input":null}})",
  };
  EXPECT_EQ(got, golden);
}

// The spawned coroutine keeps a reference to `at`, so the caller's variable must live until the
// timer has fired.
asio::awaitable<void> cancel_after(agent::CancelToken token, std::chrono::milliseconds delay,
                                   std::chrono::steady_clock::time_point& at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  // Taken before the cancel, so the measured time covers everything the cancel sets off.
  at = std::chrono::steady_clock::now();
  token.cancel();
}

asio::awaitable<agent::TurnResult> cancelled_turn(std::shared_ptr<agent::Agent> made,
                                                  agent::Conversation& convo, agent::CancelToken token,
                                                  std::chrono::steady_clock::time_point& cancelled_at) {
  // Runs beside the turn on the same executor. The 100 ms give the turn time to start both tools
  // before the token is set.
  asio::co_spawn(co_await asio::this_coro::executor, cancel_after(token, 100ms, cancelled_at),
                 asio::detached);
  agent::TurnLoopArgs args;
  args.input = "go";
  args.cancel = token;
  co_return co_await turn(std::move(made), convo, std::move(args));
}

TEST(TurnThroughClient, AToolThatIgnoresTheTokenIsAbandonedAfterTheGrace) {
  Rig rig;
  // The stubborn tool would run for two minutes: the turn that waited for it ends far beyond the
  // hang guard below.
  auto stubborn = std::make_shared<FakeTool>("stubborn", agent::ToolTraits{}, 120s);
  // Makes the tool sleep its 120 s in one wait instead of polling the token.
  stubborn->ignore_cancel = true;
  rig.tools.register_tool(stubborn);
  rig.tools.register_tool(std::make_shared<FakeTool>("polite", agent::ToolTraits{}, 120s));
  auto made = rig.build();
  // One reply is enough: a cancelled turn must not ask the model again. If it did, the model's
  // fallback "done" would show up as an extra line in the log.
  rig.model->replies = {calls_reply({tool_call("s", "stubborn"), tool_call("p", "polite")})};
  auto convo = conversation();
  std::chrono::steady_clock::time_point cancelled_at;
  const auto result = run(cancelled_turn(made, convo, agent::CancelToken(), cancelled_at));
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reason, agent::TurnEndReason::Stopped);
  // The polite tool stops within about 5 ms of the cancel, so a wait this long can only be for the
  // stubborn one. Waiting for that tool to finish would take about 119.9 s after the cancel, well
  // over the 90 s limit.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 90s);
  // Results stand in call order, s before p, though p finishes first. The text for p is the tool's
  // own answer; the one for s is supplied by the turn in place of the tool's.
  EXPECT_EQ(lines(convo), (std::vector<std::string>{
                              "turn_started 1 go", "user_message go", "model_message - s p", "tool_invoked s",
                              "tool_invoked p", R"(tool_result s err {"error":"cancelled by user"})",
                              R"(tool_result p err {"error":"stopped"})", "turn_ended 1 stopped 1"}));
}

}  // namespace
}  // namespace turn_test
