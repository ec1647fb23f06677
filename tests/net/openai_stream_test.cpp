// The streaming chat-completions client against the scripted chat server: the URL and body it
// sends, the framing of the event stream (CRLF, lines and characters split across pieces, "[DONE]"
// then more), the usage counters, error statuses, and a receiver that goes away.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "fakes/fake_chat_server.hpp"
#include "net/openai_stream.hpp"
#include "net/sse_lines.hpp"
#include "p2p/loopback_harness.hpp"

namespace openai_stream_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::ChatStreamItem;

// The body is chunked, so each http_chunk() is one step of the script and the stream is complete
// only once kLastChunk has been sent.
std::string sse_head() {
  return fakes::http_head(200, {{"Content-Type", "text/event-stream"}}, fakes::BodyFraming::Chunked);
}

// dump() adds the quotes and escapes but leaves characters outside ASCII as UTF-8 bytes, which
// lets a test cut a line inside a character. The line ends with one line feed and no blank line
// after it.
std::string content_line(std::string_view text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
         nlohmann::json(std::string(text)).dump() + "}}]}\n";
}

// The deltas stand in the order of arrival. The final message is present only if the call sent an
// item marked done, so its absence after a failure can be checked.
struct Outcome {
  base::Status status;
  std::vector<std::string> deltas;
  std::optional<base::Json> final_message;
};

// Runs one call to completion and collects everything it sent.
asio::awaitable<Outcome> run_call(const std::string& base_url, std::string body, std::string model = "m1",
                                  std::chrono::milliseconds silence = net::kStreamSilence) {
  const auto executor = co_await asio::this_coro::executor;
  auto upstream = net::new_openai_upstream(executor, base_url, "sk-test");
  auto [sender, receiver] = base::make_queue<ChatStreamItem>(executor);
  Outcome out;
  // The call runs to its end before the queue is read, so the items pile up in the queue
  // meanwhile. The sender is moved into the call and is gone afterwards; that is what makes next()
  // return empty after the last item and ends the loop below.
  out.status =
      co_await net::chat_completions_stream(*upstream.http, upstream.base_url, upstream.api_key,
                                            std::move(body), std::move(model), std::move(sender), silence);
  while (auto item = co_await receiver.next()) {
    auto json = base::parse_json_text(item->bytes, base::decode_json_value);
    p2p_test::require(json.has_value(), "item is JSON");
    if (item->done) {
      out.final_message = *json;
    } else {
      // The item marked done has to be the last one: a delta that follows it is reported here.
      EXPECT_FALSE(out.final_message.has_value()) << "delta after the final message";
      out.deltas.push_back((*json)["delta"].get<std::string>());
    }
  }
  co_return out;
}

TEST(OpenAiStream, UrlTakesTheBaseWithoutTrailingSlashes) {
  // Trailing slashes are removed first, then the path is added unless the base already ends with
  // it. That is why "/v1/chat/completions/" only loses its slash, and "///" shrinks to nothing and
  // leaves the bare path.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/v1", "http://h/v1/chat/completions"},
      {"http://h/v1/", "http://h/v1/chat/completions"},
      {"http://h/v1//", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions/", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions", "http://h/v1/chat/completions"},
      {"///", "/chat/completions"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(net::chat_completions_url(base), url) << base;
  // The base is stored without its slashes from the start. No request is made, so an executor
  // without a running context is enough here.
  EXPECT_EQ(net::new_openai_upstream(asio::system_executor(), "http://h/v1//", "k").base_url, "http://h/v1");
}

TEST(OpenAiStream, FillRequestModelFillsOnlyAMissingOrEmptyName) {
  // A name that is null or a number counts as missing, just like an empty one. An existing key is
  // replaced where it stands and a missing one is appended at the end. The comparison is by text,
  // so the order of the keys is checked too.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"messages":[]})", R"({"messages":[],"model":"m1"})"},
      {R"({"model":"","messages":[]})", R"({"model":"m1","messages":[]})"},
      {R"({"model":null,"messages":[]})", R"({"model":"m1","messages":[]})"},
      {R"({"model":7,"messages":[]})", R"({"model":"m1","messages":[]})"},
      {R"({"model":"own","messages":[]})", R"({"model":"own","messages":[]})"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(net::fill_request_model(in, "m1").value_or("<error>"), out) << in;
  // Text after the JSON value makes the entire body invalid, even though the object in front of it
  // could be read.
  EXPECT_FALSE(net::fill_request_model(R"({"a":1} x)", "m1").has_value());
}

TEST(OpenAiStream, TruncateCharsCountsCharactersNotBytes) {
  // Each of these characters takes 3 bytes in UTF-8, so a limit of 2 keeps 6 bytes. The mark "…"
  // is added only when something was cut: a text of exactly the limit, or an empty one with limit
  // 0, stays as it is.
  EXPECT_EQ(net::truncate_chars("中文字", 2), "中文…");
  EXPECT_EQ(net::truncate_chars("中文", 2), "中文");
  EXPECT_EQ(net::truncate_chars("", 0), "");
}

TEST(OpenAiStream, FramingSplitsOnlyAtLineFeedsAndReadsToTheBodysEnd) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    const std::string zh = content_line("中文");
    // find() gives a byte position, so adding 1 leaves one of the character's three bytes in the
    // first piece and two in the next. Decoding each piece by itself would spoil the character.
    const std::size_t cut = zh.find("中") + 1;  // inside the first character
    const std::string split = content_line("split");
    // The comment line, the event line and the role delta give no text. The "\r" inserted before
    // the line feed of "Hi" must be dropped, and "split" is cut after its first 8 bytes. "DATA:"
    // in capitals, data that is not JSON and an empty data line are passed over. Reading goes on
    // after "[DONE]", so "after" and the usage still count, while the last line, cut to 40
    // characters and without a line feed, gives nothing.
    server->answer(
        fakes::ScriptedAnswer()
            .bytes(sse_head())
            .bytes(fakes::http_chunk(": comment\r\nevent: x\r\ndata: {\"choices\":[{\"delta\":{\"role\":"
                                     "\"assistant\"}}]}\r\n\r\n" +
                                     content_line("Hi").insert(content_line("Hi").size() - 1, "\r")))
            .bytes(fakes::http_chunk(split.substr(0, 8)))
            .pause(50ms)
            .bytes(fakes::http_chunk(split.substr(8)))
            .bytes(fakes::http_chunk(zh.substr(0, cut)))
            .pause(50ms)
            .bytes(fakes::http_chunk(zh.substr(cut)))
            .bytes(fakes::http_chunk("DATA: {\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n"
                                     "data:not json\ndata:\ndata: [DONE]\n" +
                                     content_line("after") +
                                     "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,"
                                     "\"completion_tokens\":7,\"total_tokens\":12}}\n" +
                                     content_line("last-without-lf").substr(0, 40)))
            .bytes(std::string(fakes::kLastChunk)));
    // The base ends with a slash and the body asks for no streaming, so the checks on the recorded
    // request below show that the call corrects both.
    auto out = co_await run_call(
        server->base_url() + "/",
        R"({"model":"m1","stream":false,"stream_options":{"x":1,"include_usage":false},"messages":[]})");
    P2P_REQUIRE(out.status.has_value());
    EXPECT_EQ(out.deltas, (std::vector<std::string>{"Hi", "split", "中文", "after"}));
    P2P_REQUIRE(out.final_message.has_value());
    const auto& final_message = *out.final_message;
    EXPECT_EQ(final_message["object"], "chat.completion");
    EXPECT_EQ(final_message["model"], "m1");
    EXPECT_TRUE(final_message["id"].get<std::string>().starts_with("cmpl-"));
    // The final message joins all the deltas, including the one that came after "[DONE]".
    EXPECT_EQ(final_message["choices"][0]["message"]["content"], "Hisplit中文after");
    EXPECT_EQ(final_message["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(final_message["usage"].dump(),
              R"({"prompt_tokens":5,"completion_tokens":7,"total_tokens":12})");

    const auto requests = server->requests();
    P2P_REQUIRE(requests.size() == 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // "stream" is turned to true and "stream_options" is replaced entirely, so the caller's "x" is
    // gone. Both keep their places, and "model" and "messages" pass through unchanged.
    EXPECT_EQ(requests[0].body,
              R"({"model":"m1","stream":true,"stream_options":{"include_usage":true},"messages":[]})");
    server->stop();
  });
}

TEST(OpenAiStream, UsageCountersTakeOnlyPlainNonNegativeIntegers) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // None of the three is a plain non-negative integer: -1 is negative, 3.5 has a fraction, and
    // 12.0 is written as a floating-point number although its value is whole. Each falls back to
    // 0, and the stream is not failed for it.
    server->answer(
        fakes::ScriptedAnswer()
            .bytes(sse_head())
            .bytes(
                fakes::http_chunk(
                    "data: "
                    "{\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":3.5,\"total_tokens\":12.0}}\n") +
                std::string(fakes::kLastChunk)));
    // The second answer carries no usage at all and has to give the same zeros, so both rounds
    // share one expectation.
    server->answer(fakes::ScriptedAnswer()
                       .bytes(sse_head())
                       .bytes(fakes::http_chunk(content_line("x")) + std::string(fakes::kLastChunk)));
    for (int i = 0; i < 2; ++i) {
      auto out = co_await run_call(server->base_url(), R"({"messages":[]})");
      P2P_REQUIRE(out.status.has_value() && out.final_message.has_value());
      EXPECT_EQ((*out.final_message)["usage"].dump(),
                R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})");
    }
    server->stop();
  });
}

TEST(OpenAiStream, ErrorStatusGivesTheReasonAndTheBodyCutTo400Characters) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    const std::string long_body(401, 'e');
    // 399 letters and one Chinese character make 400 characters but 402 bytes. The text must come
    // through uncut, which a limit counted in bytes would not allow.
    const std::string exact_body = std::string(399, 'e') + "中";
    struct Case {
      unsigned status;
      std::string body;
      std::string error;
    };
    // An empty body still leaves the colon and the space after the reason. The body of 401
    // characters loses one and gets the mark. Status 599 has no standard reason, so kUnknownReason
    // takes its place.
    const std::vector<Case> cases = {
        {401, "", "上游 HTTP 401 Unauthorized: "},
        {401, long_body, "上游 HTTP 401 Unauthorized: " + std::string(400, 'e') + "…"},
        {404, exact_body, "上游 HTTP 404 Not Found: " + exact_body},
        {599, "x", "上游 HTTP 599 " + std::string(net::kUnknownReason) + ": x"},
    };
    for (const auto& c : cases) {
      server->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(c.status, "text/plain", c.body)));
      auto out = co_await run_call(server->base_url(), R"({"messages":[]})");
      P2P_REQUIRE(!out.status.has_value());
      EXPECT_EQ(out.status.error().message, c.error);
      EXPECT_TRUE(out.deltas.empty());
      EXPECT_FALSE(out.final_message.has_value());
    }
    // The text after the object makes the body invalid, and the call fails before it connects. No
    // answer is scripted for it, and the server's count stays at the number of cases.
    auto bad = co_await run_call(server->base_url(), "{\"messages\":[]} x");
    EXPECT_FALSE(bad.status.has_value());
    EXPECT_EQ(server->requests().size(), cases.size());  // a bad body makes no request
    server->stop();
  });
}

// A peer that never ends a line or an error body cannot make the call hold more and more: the
// call ends at the bound, long before the silence limit.
TEST(OpenAiStream, AnEndlessLineOrErrorBodyEndsTheCallAtItsBound) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // The prefix adds 6 bytes to kMaxSseLineBytes and no line feed follows, so the line is over
    // the bound when the server falls silent.
    server->answer(fakes::ScriptedAnswer()
                       .bytes(sse_head())
                       .bytes(fakes::http_chunk("data: " + std::string(net::kMaxSseLineBytes, 'x')))
                       .hang());
    auto line = co_await run_call(server->base_url(), R"({"messages":[]})", "m1", 60s);
    P2P_REQUIRE(!line.status.has_value());
    // The text tells which bound ended the call: after the silence limit of 60 s the error would
    // be a different one.
    EXPECT_EQ(line.status.error().message, net::kSseLineTooLongText);

    // The server sends 1 MiB of error body and then neither more data nor an end. The call must
    // not wait for the rest, and it still reports the status with the first 400 characters.
    server->answer(
        fakes::ScriptedAnswer()
            .bytes(fakes::http_head(500, {{"Content-Type", "text/plain"}}, fakes::BodyFraming::Chunked))
            .bytes(fakes::http_chunk(std::string(std::size_t{1} << 20, 'e')))
            .hang());
    auto error = co_await run_call(server->base_url(), R"({"messages":[]})", "m1", 60s);
    P2P_REQUIRE(!error.status.has_value());
    EXPECT_EQ(error.status.error().message,
              "上游 HTTP 500 Internal Server Error: " + std::string(400, 'e') + "…");
    server->stop();
  });
}

// The call runs on its own; the test reads the queue as a chat task would.
struct CallProbe {
  // Empty while the call is running, so it also serves as the sign that the call has ended.
  std::optional<base::Status> status;
  std::chrono::steady_clock::time_point ended;
};

// The coroutine is started detached and can outlast the turn of the loop that began it. It holds
// the upstream and the probe by shared_ptr and owns the sender.
asio::awaitable<void> run_probe(std::shared_ptr<net::OpenAiUpstream> upstream,
                                base::QueueSender<ChatStreamItem> sender, std::shared_ptr<CallProbe> probe,
                                std::chrono::milliseconds silence) {
  probe->status =
      co_await net::chat_completions_stream(*upstream->http, upstream->base_url, upstream->api_key,
                                            R"({"messages":[]})", "m1", std::move(sender), silence);
  // Set right after status with no suspension in between, so a test that sees the status on the
  // same thread can also read the time.
  probe->ended = std::chrono::steady_clock::now();
}

// Looks at the probe every 20 ms and returns when the call has ended or the bound has passed. It
// reports neither, so the caller has to check the status itself.
asio::awaitable<void> wait_for(const std::shared_ptr<CallProbe>& probe, std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!probe->status && std::chrono::steady_clock::now() < until) {
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(OpenAiStream, AReceiverGoneEndsTheCallWithSuccessAlsoDuringAStall) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    const auto executor = co_await asio::this_coro::executor;
    // Dropped after the first delta: nothing more is sent, the call ends well.
    server->answer(fakes::ScriptedAnswer()
                       .bytes(sse_head())
                       .bytes(fakes::http_chunk(content_line("one")))
                       .pause(200ms)
                       .bytes(fakes::http_chunk(content_line("two")))
                       .pause(200ms)
                       .bytes(std::string(fakes::kLastChunk)));
    // A stall after the first delta, longer than the test.
    server->answer(
        fakes::ScriptedAnswer().bytes(sse_head()).bytes(fakes::http_chunk(content_line("one"))).hang());
    // Round 0 gets the answer that goes on after a pause, round 1 the one that stalls. In the
    // first the call can notice the missing receiver when it has a delta to send; in the second
    // nothing more arrives that could prompt it.
    for (int round = 0; round < 2; ++round) {
      auto upstream =
          std::make_shared<net::OpenAiUpstream>(net::new_openai_upstream(executor, server->base_url(), "k"));
      auto [sender, receiver] = base::make_queue<ChatStreamItem>(executor);
      auto probe = std::make_shared<CallProbe>();
      asio::co_spawn(executor, run_probe(upstream, std::move(sender), probe, 300s), asio::detached);
      {
        auto first = co_await receiver.next();
        P2P_REQUIRE(first.has_value());
        EXPECT_EQ(first->bytes, R"({"delta":"one"})");
        // Moving the receiver into a local of this block destroys it at the closing brace. The
        // first delta has been taken by then, so the call is known to be in the middle of its
        // stream.
        auto dropped = std::move(receiver);
      }
      const auto dropped_at = std::chrono::steady_clock::now();
      // Hang guards: a call that did not see its receiver go ends only at the 300 s silence, failed.
      co_await wait_for(probe, 90s);
      P2P_REQUIRE(probe->status.has_value());
      // A receiver that has gone away counts as a normal end. The outer optional says that the
      // call has finished, the inner status that it did so without an error.
      EXPECT_TRUE(probe->status->has_value());
      EXPECT_LT(probe->ended - dropped_at, 90s) << "round " << round;
    }
    // The stalled transfer and its connection are gone.
    asio::steady_timer timer(executor);
    const auto guard = std::chrono::steady_clock::now() + 90s;
    // The server notices a closed connection some time after the call has returned, so the count
    // is polled and not read once.
    while (server->clients_left() < 1 && std::chrono::steady_clock::now() < guard) {
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(server->clients_left(), 1u);
    server->stop();
  });
}

TEST(OpenAiStream, SilenceAfterPiecesIsAnErrorButAFlowingStreamIsNotCut) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    server->answer(
        fakes::ScriptedAnswer().bytes(sse_head()).bytes(fakes::http_chunk(content_line("one"))).hang());
    // The limit of 400 ms runs out during the hang that follows the first piece. The delta sent
    // before it stays delivered, but no final message is made from the incomplete text.
    auto silent = co_await run_call(server->base_url(), R"({"messages":[]})", "m1", 400ms);
    P2P_REQUIRE(!silent.status.has_value());
    EXPECT_EQ(silent.status.error().kind, base::ErrorKind::Timeout);
    EXPECT_EQ(silent.deltas, std::vector<std::string>{"one"});
    EXPECT_FALSE(silent.final_message.has_value());

    // Five pieces 200 ms apart outlast a 400 ms silence bound as a whole, never between pieces.
    fakes::ScriptedAnswer flowing;
    flowing.bytes(sse_head());
    // A pause follows the fifth piece as well, so the end of the body also comes 200 ms after the
    // data before it. The stream takes about 1000 ms in all, and each arrival starts the 400 ms
    // afresh.
    for (int i = 0; i < 5; ++i) flowing.bytes(fakes::http_chunk(content_line("p"))).pause(200ms);
    flowing.bytes(std::string(fakes::kLastChunk));
    server->answer(flowing);
    auto flowed = co_await run_call(server->base_url(), R"({"messages":[]})", "m1", 400ms);
    P2P_REQUIRE(flowed.status.has_value());
    // All five deltas and the final message must be there: a limit on the total time would have
    // cut the stream after two or three pieces.
    EXPECT_EQ(flowed.deltas.size(), 5u);
    EXPECT_TRUE(flowed.final_message.has_value());
    server->stop();
  });
}

}  // namespace openai_stream_test
