// The streamed completion against the scripted chat server: framing over the wire, retries with
// the real tick and back-off, Retry-After, the "stream_options" fallback, time-outs and
// cancellation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/model/openai_client.hpp"
#include "agent/model/recording_sink.hpp"
#include "base/async.hpp"
#include "fakes/fake_chat_server.hpp"
#include "p2p/loopback_harness.hpp"

namespace openai_stream_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::Json;
using fakes::BodyFraming;
using fakes::ScriptedAnswer;
using model_test::RecordingSink;
using Clock = std::chrono::steady_clock;

// Runs the streaming client against a fake server that replays scripted bytes, pauses, silences
// and broken connections. Small builders turn JSON into server-sent events and those into HTTP
// answers; run_stream then makes one call and returns its result, while the sink records the
// texts, resets and retry notices in order. A call may use up to three answers, one for each
// attempt, so a test queues as many as it expects requests. Time is real: some tests measure gaps
// between requests, and others shorten the back-off or stretch it to minutes to prove what did not
// wait for it.
std::string sse(const std::string& json) { return "data: " + json + "\n\n"; }
// The text is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
std::string content(const std::string& text) {
  return sse(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})");
}

// Each piece becomes an HTTP chunk of its own, so the caller decides where the event stream is
// split, even inside a line.
ScriptedAnswer chunked(std::vector<std::string> pieces, unsigned status = 200,
                       fakes::HeaderList headers = {}) {
  headers.emplace_back("Content-Type", "text/event-stream");
  ScriptedAnswer answer;
  answer.bytes(fakes::http_head(status, headers, BodyFraming::Chunked));
  for (auto& piece : pieces) answer.bytes(fakes::http_chunk(piece));
  // The closing chunk marks a proper end of the body. A test that wants a broken transfer builds
  // its answer by hand and leaves this out.
  answer.bytes(std::string(fakes::kLastChunk));
  return answer;
}

// A whole answer labelled as JSON whatever the body holds; some cases pass HTML or plain text to
// see how the client copes.
ScriptedAnswer error_answer(unsigned status, const std::string& body, fakes::HeaderList headers = {}) {
  return ScriptedAnswer().bytes(fakes::http_whole(status, "application/json", body, headers));
}

agent::ModelRequest hello() {
  agent::ModelRequest request;
  request.messages.emplace_back(agent::RequestMessage::User{"hi", {}, {}, {}});
  return request;
}

// A fast back-off for the tests that look at texts rather than at timing.
agent::StreamTiming quick() {
  // Just the back-off is shortened. The tick and the caps keep their defaults, so time-outs are
  // still noticed at the usual pace.
  agent::StreamTiming timing;
  timing.base_delay = 1ms;
  timing.jitter_span = 1;
  return timing;
}

struct Outcome {
  agent::ModelOutcome result;
  Clock::duration took;
};

// Arguments by reference to the caller's named values: GCC 12 mishandles temporaries that live
// across a co_await in the caller.
asio::awaitable<Outcome> run_stream(fakes::FakeChatServer& server, RecordingSink& sink,
                                    const agent::ModelProviderConfig& given,
                                    const agent::StreamTiming& timing) {
  // A copy, since the address and the model are filled in when the caller left them empty. An
  // empty address thus means the fake server, whose port is known only at run time.
  agent::ModelProviderConfig config = given;
  if (config.base_url.empty()) config.base_url = server.base_url();
  if (config.model.empty()) config.model = "m";
  const auto executor = co_await asio::this_coro::executor;
  agent::OpenAiClient client(config, executor, timing);
  const auto request = hello();
  const auto start = Clock::now();
  auto result = co_await client.stream(request, sink);
  co_return Outcome{std::move(result), Clock::now() - start};
}

asio::awaitable<Outcome> run_stream(fakes::FakeChatServer& server, RecordingSink& sink,
                                    const agent::ModelProviderConfig& config) {
  // A named local in this coroutine's frame. The frame lasts until the awaited call has finished,
  // so the reference handed on stays valid.
  const agent::StreamTiming timing;
  co_return co_await run_stream(server, sink, config, timing);
}

asio::awaitable<Outcome> run_stream(fakes::FakeChatServer& server, RecordingSink& sink) {
  const agent::ModelProviderConfig config;
  co_return co_await run_stream(server, sink, config);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(OpenAiStream, ChunksSplitMidLineWithCrlfReasoningToolCallAtIndexOneAndUsage) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // A single event that holds both reasoning and text, to be split below in the middle of its
    // JSON.
    const std::string both = sse(R"({"choices":[{"delta":{"reasoning_content":"hmm","content":"Hel"}}]})");
    // The first cut, after 20 bytes, falls just behind the quote that opens "delta", so a line has
    // to be joined across chunks. The rest mixes line endings, a comment line, and "data:" with
    // and without a space. The tool call sits at index 1 with nothing at index 0, and its
    // arguments arrive in two halves. The usage comes in an event of its own after the finish
    // reason.
    server->answer(chunked({
        both.substr(0, 20),
        both.substr(20) + ": keep-alive\r\n\r\n",
        "data:{\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n\r\n",
        sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"read","arguments":"{\"p\""}}]}}]})"),
        sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":2}"}}]},"finish_reason":"tool_calls"}]})"),
        sse(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})"),
        "data:[DONE]\n\n",
    }));
    RecordingSink sink;
    agent::ModelProviderConfig config;
    config.api_key = "sk-test";
    // Extra members are added to the request, but they cannot switch off streaming or the usage
    // report. The body expected below keeps the client's values for those two and takes over just
    // "reasoning_effort".
    config.extra_body = Json::parse(R"({"stream":false,"stream_options":null,"reasoning_effort":"low"})");
    auto out = co_await run_stream(*server, sink, config);
    P2P_REQUIRE(out.result.has_value());
    // No reasoning entry appears here: an event holding both is announced by its text, while its
    // reasoning still reaches the result.
    EXPECT_EQ(sink.calls(), (std::vector<std::string>{"text:Hel", "text:lo"}));
    EXPECT_EQ(out.result->text, "Hello");
    EXPECT_EQ(out.result->reasoning, "hmm");
    EXPECT_EQ(out.result->tool_calls,
              (std::vector<agent::ToolCall>{{"c1", "read", Json::parse(R"({"p":2})")}}));
    // The server sent no count of cached tokens, which stays unset and does not become 0.
    EXPECT_EQ(out.result->usage, (agent::ModelUsage{7, 2, std::nullopt}));

    const auto requests = server->requests();
    P2P_REQUIRE(requests.size() == 1);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].header("user-agent"), "zel-agent-model/0.1");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_FALSE(requests[0].has_header("accept"));
    EXPECT_FALSE(requests[0].has_header("accept-encoding"));
    EXPECT_EQ(requests[0].body,
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.20000000298023224,)"
              R"("stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"low"})");
    server->stop();
  });
}

TEST(OpenAiStream, CloseDelimitedStreamEndsWithFinishReasonAndAnEmptyKeySendsNoAuthorization) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // No "[DONE]": the finish reason makes the answer complete.
    server->answer(
        ScriptedAnswer()
            .bytes(fakes::http_head(200, {{"Content-Type", "text/event-stream"}}, BodyFraming::Close))
            .bytes(content("a"))
            .pause(300ms)
            .bytes(sse(R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})")));
    RecordingSink sink;
    auto out = co_await run_stream(*server, sink);
    P2P_REQUIRE(out.result.has_value());
    // The pause between the two events makes them arrive apart, and each text reaches the sink as
    // a separate call.
    EXPECT_EQ(out.result->text, "ab");
    EXPECT_EQ(sink.calls(), (std::vector<std::string>{"text:a", "text:b"}));
    EXPECT_FALSE(server->requests().at(0).has_header("authorization"));
    server->stop();
  });
}

TEST(OpenAiStream, TwoServerErrorsThenSuccessAnnounceEachRetryAfterTheRealBackoff) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    server->answer(error_answer(503, R"({"error":{"message":"busy"}})"));
    // A body that is not JSON does not stop the retry: the status 503 is enough.
    server->answer(error_answer(503, "<html>busy</html>"));
    server->answer(chunked({content("ok"), "data: [DONE]\n\n"}));
    RecordingSink sink;
    auto out = co_await run_stream(*server, sink);
    P2P_REQUIRE(out.result.has_value());
    EXPECT_EQ(out.result->text, "ok");
    // The first number is the attempt about to start, so two failures announce 2 and 3. No resets
    // appear, because neither failure got as far as a stream.
    EXPECT_EQ(sink.calls(), (std::vector<std::string>{"retry:2/3", "retry:3/3", "text:ok"}));
    const auto requests = server->requests();
    P2P_REQUIRE(requests.size() == 3);
    // (750 + jitter up to 500) ms, then twice that, counted in 200 ms slices.
    const double first = seconds(requests[1].at - requests[0].at);
    const double second = seconds(requests[2].at - requests[1].at);
    // The lower bounds are the waits without jitter. The upper ones add the full jitter and 0.4 s,
    // two slices of 200 ms, for waking late.
    EXPECT_GE(first, 0.75);
    EXPECT_LE(first, 1.25 + 0.4);
    EXPECT_GE(second, 1.5);
    EXPECT_LE(second, 2.5 + 0.4);
    server->stop();
  });
}

TEST(OpenAiStream, RetryAfterInSecondsIsWaited) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // The value carries spaces on both sides, which are to be trimmed.
    server->answer(error_answer(429, "{}", {{"Retry-After", " 2 "}}));
    server->answer(chunked({content("ok"), "data: [DONE]\n\n"}));
    RecordingSink sink;
    auto out = co_await run_stream(*server, sink);
    P2P_REQUIRE(out.result.has_value());
    const auto requests = server->requests();
    P2P_REQUIRE(requests.size() == 2);
    const double gap = seconds(requests[1].at - requests[0].at);
    // The computed first back-off is at most 1.25 s, so a gap of 2 s or more can come only from
    // the header.
    EXPECT_GE(gap, 2.0);
    EXPECT_LE(gap, 2.6);
    server->stop();
  });
}

TEST(OpenAiStream, RetryAfterForms) {
  // Whole seconds are the one form understood; blanks around them and a leading plus are allowed.
  // A date, a fraction, an empty value or a number too large for 64 bits gives nothing, and the
  // computed back-off applies.
  EXPECT_EQ(agent::parse_retry_after("2"), 2u);
  EXPECT_EQ(agent::parse_retry_after(" +120 "), 120u);
  EXPECT_EQ(agent::parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(agent::parse_retry_after("99999999999999999999"), std::nullopt);
  EXPECT_EQ(agent::parse_retry_after(""), std::nullopt);
  EXPECT_EQ(agent::parse_retry_after("1.5"), std::nullopt);
  const agent::StreamTiming timing;
  // The random number is reduced modulo 501: 999999999 % 501 is 492, which makes 1242 ms for the
  // first attempt.
  EXPECT_EQ(agent::stream_backoff(timing, 1, 1'000'000'000 - 1),
            750ms + std::chrono::milliseconds(999'999'999 % 501));
  // The jitter is added before the doubling: (750 + 500) * 2 = 2500.
  EXPECT_EQ(agent::stream_backoff(timing, 2, 500), 2500ms);
  EXPECT_EQ(agent::stream_backoff(timing, 9, 0), 11250ms);    // factor 15 at most... and 2^4 = 16 → 15
  // (750 + 400) * 15 would be 17250 ms; the total is cut to 15 s.
  EXPECT_EQ(agent::stream_backoff(timing, 9, 400), 15000ms);  // the cap
}

TEST(OpenAiStream, StreamOptionsRefusedIsSentAgainAtOnceWithoutThemOnlyOnce) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // The field name comes in capitals, so the refusal has to be recognised without regard to
    // case.
    server->answer(error_answer(400, R"({"error":{"message":"unknown field STREAM_OPTIONS"}})"));
    server->answer(error_answer(400, R"({"error":{"message":"stream_options again"}})"));
    RecordingSink sink;
    // A retry after a back-off would come five minutes later: the second request, sent at once, comes
    // far sooner, however slow the machine.
    auto timing = quick();
    timing.base_delay = 300s;
    // The cap has to rise together with the base delay, or the usual 15 s would shorten the long
    // back-off this test relies on.
    timing.backoff_cap = 300s;
    const agent::ModelProviderConfig config;
    auto out = co_await run_stream(*server, sink, config, timing);
    P2P_REQUIRE(!out.result.has_value());
    // The second refusal is final although it names the field again. Its text fits no known kind,
    // so it comes back without a hint.
    EXPECT_EQ(out.result.error(), "HTTP 400: stream_options again");
    EXPECT_TRUE(sink.calls().empty());  // no retry notice
    const auto requests = server->requests();
    P2P_REQUIRE(requests.size() == 2);
    EXPECT_NE(requests[0].body.find("stream_options"), std::string::npos);
    EXPECT_EQ(requests[1].body.find("stream_options"), std::string::npos);
    // Far below the 300 s of a back-off and still generous for a slow machine.
    EXPECT_LT(seconds(requests[1].at - requests[0].at), 90.0);
    server->stop();
  });
}

TEST(OpenAiStream, UnauthorizedFailsAtOnceInFriendlyFormWithTheKeyHidden) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // The server repeats the key it was sent, and the error shown to the user must carry stars in
    // its place.
    server->answer(error_answer(401, R"({"error":{"message":"Incorrect API key provided: sk-secret-42"}})"));
    server->answer(error_answer(404, "not json"));
    RecordingSink sink;
    agent::ModelProviderConfig config;
    config.api_key = "sk-secret-42";
    auto out = co_await run_stream(*server, sink, config);
    P2P_REQUIRE(!out.result.has_value());
    EXPECT_EQ(
        out.result.error(),
        "API Key 无效或没有权限。请到 设置 → 模型与供应商 检查 API Key（原文：HTTP 401: Incorrect API key "
        "provided: ***）");
    // A second call takes the second answer. Its body is not JSON, so the message is built from
    // the status alone.
    out = co_await run_stream(*server, sink, config);
    EXPECT_EQ(out.result.error(),
              "接口地址或模型名不对（404）。请检查 Base URL（一般以 /v1 结尾）和模型 ID "
              "拼写（原文：模型服务返回 HTTP 404）");
    // Two calls made two requests: neither 401 nor 404 is tried again.
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_TRUE(sink.calls().empty());
    server->stop();
  });
}

TEST(OpenAiStream, ACutStreamResetsTheSinkAndIsRetried) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // Chunked and closed in the middle of a chunk: a read error after some text.
    server->answer(
        ScriptedAnswer()
            .bytes(fakes::http_head(200, {{"Content-Type", "text/event-stream"}}, BodyFraming::Chunked))
            .bytes(fakes::http_chunk(sse(R"({"choices":[{"delta":{"reasoning_content":"r"}}]})") +
                                     content("par")))
            .bytes("40\r\ndata: {\"choi"));
    // The cut chunk above announces 64 bytes (40 in hexadecimal) but only 12 follow, so the client
    // cannot take the close for a proper end. The retry gets this complete answer.
    server->answer(chunked({content("full"), "data: [DONE]\n\n"}));
    RecordingSink sink;
    auto out = co_await run_stream(*server, sink);
    P2P_REQUIRE(out.result.has_value());
    EXPECT_EQ(out.result->text, "full");
    // Reasoning gathered by the failed attempt must not end up in the result of the next one.
    EXPECT_EQ(out.result->reasoning, std::nullopt);
    // The resets come before the retry notice, so a display has dropped the partial text by the
    // time the new attempt is announced.
    EXPECT_EQ(sink.calls(), (std::vector<std::string>{"reasoning:r", "text:par", "text_reset",
                                                      "reasoning_reset", "retry:2/3", "text:full"}));
    server->stop();
  });
}

TEST(OpenAiStream, PlainJsonAnswersFailAfterThreeAttemptsWithTheInterruptedText) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    for (int i = 0; i < 3; ++i) {
      // Status 200, but a body without a single event. With no finish reason and no end marker the
      // answer counts as interrupted, so one copy is queued for each of the three attempts.
      server->answer(ScriptedAnswer().bytes(fakes::http_whole(200, "application/json", R"({"choices":[]})")));
    }
    RecordingSink sink;
    const agent::ModelProviderConfig config;
    const auto timing = quick();
    auto out = co_await run_stream(*server, sink, config, timing);
    P2P_REQUIRE(!out.result.has_value());
    EXPECT_EQ(out.result.error(), "模型响应中断，已自动重试 3 次仍无完整响应，请稍后再试");
    EXPECT_EQ(server->requests().size(), 3u);
    // The resets are sent even though no text had arrived. They belong to an attempt that will be
    // repeated: after the third failure there is neither a reset nor a notice.
    EXPECT_EQ(sink.calls(), (std::vector<std::string>{"text_reset", "reasoning_reset", "retry:2/3",
                                                      "text_reset", "reasoning_reset", "retry:3/3"}));
    server->stop();
  });
}

TEST(OpenAiStream, BrokenStreamsEndWithTheirLastBreakOffText) {
  // A broken stream, the time-out to use with it, and the complete error text expected after the
  // last attempt.
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::uint64_t timeout_ms;
    std::string text;
  };
  const std::string head = fakes::http_head(200, {{"Content-Type", "text/event-stream"}}, BodyFraming::Close);
  // Both answers hang after their bytes, which leaves the idle time-out or the line limit to end
  // the attempt. The text names whole seconds, so 400 ms reads as 0. The second case has a long
  // time-out, so that the limit is hit first.
  const std::vector<Case> cases = {
      {"idle", ScriptedAnswer().bytes(head).bytes(content("x")).hang(), 400,
       "模型服务超时无响应。可在 设置 → 模型与供应商 里调大超时时间后重试（原文：读取流超时：超过 0 "
       "秒没有新数据（空闲超时））"},
      {"long line", ScriptedAnswer().bytes(head).bytes("data: " + std::string(3000, 'x')).hang(), 60000,
       "读取流失败: 单行超过 16 MiB"},
  };
  for (const auto& c : cases) {
    p2p_test::run_async([&]() -> asio::awaitable<void> {
      auto server = co_await fakes::FakeChatServer::start();
      // The same broken answer for every attempt, so that the retries run out.
      for (int i = 0; i < 3; ++i) server->answer(c.answer);
      RecordingSink sink;
      agent::ModelProviderConfig config;
      config.timeout_ms = c.timeout_ms;
      auto timing = quick();
      // Lowers the limit so that 3000 bytes without a line end exceed it; the default would call
      // for megabytes of data.
      timing.max_line_bytes = 1024;
      auto out = co_await run_stream(*server, sink, config, timing);
      P2P_REQUIRE(!out.result.has_value());
      // The cause of the last break is passed on, unlike the general text for an answer that
      // merely ended too early.
      EXPECT_EQ(out.result.error(), c.text) << c.name;
      EXPECT_EQ(server->requests().size(), 3u) << c.name;
      server->stop();
    });
  }
}

TEST(OpenAiStream, HeaderSilenceFailsAtTheTickThatReachesTheTimeOut) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    server->answer(ScriptedAnswer().hang());
    // The first retry notice comes when the wait fails; cancelling there ends the call.
    struct StopAtRetry : RecordingSink {
      Clock::time_point retry_at;
      void stream_retry(std::uint64_t attempt, std::uint64_t max) override {
        // The notice is sent right after the failed wait, so this moment marks its end without the
        // back-off that follows.
        retry_at = Clock::now();
        // Set from inside the notice: the client finds the flag during the back-off and never
        // sends a second request, so a single queued answer suffices.
        cancelled = true;
        RecordingSink::stream_retry(attempt, max);
      }
    } sink;
    agent::ModelProviderConfig config;
    // Deliberately no multiple of the 200 ms tick: seven ticks make 1400 ms and are too few, the
    // eighth reaches 1600 ms.
    config.timeout_ms = 1500;
    const auto start = Clock::now();
    auto out = co_await run_stream(*server, sink, config);
    // A cancelled call returns the bare marker, with no hint and no original text around it.
    EXPECT_EQ(out.result.error(), "__turn_cancelled__");
    const double waited = seconds(sink.retry_at - start);
    EXPECT_GE(waited, 1.6);  // eight ticks
    // A hang guard only: the answer never comes, and only the time-out ends the wait.
    EXPECT_LE(waited, 90.0);

    // Zero fails at the first tick, naming 0 seconds, three times.
    for (int i = 0; i < 3; ++i) server->answer(ScriptedAnswer().hang());
    RecordingSink plain;
    config.timeout_ms = 0;
    const auto timing = quick();
    out = co_await run_stream(*server, plain, config, timing);
    EXPECT_EQ(out.result.error(),
              "模型服务超时无响应。可在 设置 → 模型与供应商 里调大超时时间后重试（原文：模型服务 0 "
              "秒无响应（超时））");
    // Only notices and no resets: the headers never came, so no stream had begun.
    EXPECT_EQ(plain.calls(), (std::vector<std::string>{"retry:2/3", "retry:3/3"}));
    server->stop();
  });
}

TEST(OpenAiStream, CancellingDuringTheBackoffEndsWithinATick) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // The back-off lasts five minutes: a cancel seen only at its end would come far later than
    // the hang guard below.
    server->answer(error_answer(503, "{}", {{"Retry-After", "300"}}));
    auto timing = quick();
    // Without the raised cap the 300 s asked for by the server would be cut short, and the end of
    // the wait could be mistaken for a reaction to the cancel.
    timing.retry_after_cap = 300s;
    const agent::ModelProviderConfig config;
    RecordingSink sink;
    Clock::time_point cancelled_at;
    auto executor = co_await asio::this_coro::executor;
    // The canceller runs beside the call on the same executor and refers to locals of this
    // coroutine. They outlive it, because the call below is awaited to its end and that end
    // depends on the flag set here.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(executor);
          for (;;) {  // cancel 300 ms after the retry notice
            timer.expires_after(20ms);
            co_await timer.async_wait(asio::use_awaitable);
            // The first entry in the sink is the retry notice, the sign that the back-off is
            // beginning.
            if (!sink.calls().empty()) break;
          }
          // The further delay puts the cancel well inside the wait and not at its first check.
          timer.expires_after(300ms);
          co_await timer.async_wait(asio::use_awaitable);
          cancelled_at = Clock::now();
          sink.cancelled = true;
        },
        asio::detached);
    auto out = co_await run_stream(*server, sink, config, timing);
    const auto ended = Clock::now();
    EXPECT_EQ(out.result.error(), "__turn_cancelled__");
    EXPECT_LE(seconds(ended - cancelled_at), 90.0);  // within the back-off, at a slice's end
    // The cancelled call must not start its second attempt.
    EXPECT_EQ(server->requests().size(), 1u);
    server->stop();
  });
}

TEST(OpenAiStream, AnUnusableAddressFailsEveryAttemptAsASendFailure) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    RecordingSink sink;
    agent::ModelProviderConfig config;
    config.base_url = "http://127.0.0.1:1/v1";
    config.model = "m";
    const auto client_executor = co_await asio::this_coro::executor;
    // Built directly, without run_stream, because no fake server is involved. The short back-off
    // keeps the three refused attempts quick.
    agent::OpenAiClient client(config, client_executor, quick());
    const auto request = hello();
    auto out = co_await client.stream(request, sink);
    P2P_REQUIRE(!out.has_value());
    EXPECT_TRUE(out.error().starts_with(
        "连不上模型服务。请检查网络 / VPN，以及 Base URL 是否填对（原文：请求模型失败: "
        "error sending request for url (http://127.0.0.1:1/v1/chat/completions): "))
        << out.error();
    // A failure to connect is retried like a server error, and without resets, as nothing was
    // received.
    EXPECT_EQ(sink.calls(), (std::vector<std::string>{"retry:2/3", "retry:3/3"}));
  });
}

TEST(OpenAiStream, NothingIsSentBeforeTheFirstAwaitAndAnAbandonedCallLeavesTheConnection) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    server->answer(ScriptedAnswer().hang());
    RecordingSink sink;
    agent::ModelProviderConfig config;
    config.base_url = server->base_url();
    const auto executor = co_await asio::this_coro::executor;
    agent::OpenAiClient client(config, executor);
    // Named and kept to the end of the test, because a call that has not started yet still refers
    // to it.
    const auto request = hello();
    { auto dropped = client.stream(request, sink); }
    asio::steady_timer timer(executor);
    // Gives a request sent too early the time to reach the server before the list is checked for
    // being empty.
    timer.expires_after(100ms);
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_TRUE(server->requests().empty());

    auto call = client.stream(request, sink);
    // Gives up on the call while the server is still silent. The client has no chance to finish in
    // the normal way, so its connection has to be closed by the abandoning itself.
    auto abandoned = co_await base::with_timeout(std::move(call), 500ms);
    EXPECT_FALSE(abandoned.has_value());
    // The server notices the close a little later, so it is polled for up to 3000 * 10 ms = 30 s;
    // the loop normally ends much sooner.
    for (int i = 0; i < 3000 && server->clients_left() == 0; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // A single request in total: the call dropped before its first await never reached the server.
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->clients_left(), 1u);
    // An abandoned call ends silently, with neither a reset nor a retry notice.
    EXPECT_TRUE(sink.calls().empty());
    server->stop();
  });
}

}  // namespace openai_stream_test
