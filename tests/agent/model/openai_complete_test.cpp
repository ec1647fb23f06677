// The whole (non-streamed) completion against the scripted chat server, and the reading of whole
// answers.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "agent/model/completion_parse.hpp"
#include "agent/model/openai_client.hpp"
#include "fakes/fake_chat_server.hpp"
#include "net/http_client.hpp"
#include "p2p/loopback_harness.hpp"

namespace openai_complete_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::Json;
using fakes::ScriptedAnswer;

// Drives the non-streamed completion over a loopback connection to a fake chat server and also
// calls the answer parser directly on JSON built in place. In the server cases an answer is queued
// first, then the client is awaited, and then the reply, the recorded request or the error text is
// compared exactly. The parser cases compare whole answers with the function that finishes
// streamed tool calls, because both have to agree on dropped calls and on made-up ids. This helper
// supplies the one-message request, whose "hi" reappears in the body expected by the first test.
agent::ModelRequest hello() {
  agent::ModelRequest request;
  request.messages.emplace_back(agent::RequestMessage::User{"hi", {}, {}, {}});
  return request;
}

TEST(OpenAiComplete, TextToolCallsReasoningAndUsage) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // Five tool calls go in and three come out. The one named "cut" is lost because its arguments
    // stop in the middle of a string, and "d" because it has no name. The others cover arguments
    // given as a string, as an object and as an array inside a string.
    const std::string body =
        R"({"choices":[{"message":{"content":"done","reasoning_content":"why",)"
        R"("tool_calls":[)"
        R"({"id":"a","function":{"name":"read","arguments":"{\"p\":1}"}},)"
        R"({"function":{"name":"list","arguments":{"x":1}}},)"
        R"({"id":"c","function":{"name":"cut","arguments":"{\"p\":\"ab"}},)"
        R"({"id":"","function":{"name":"empty_id","arguments":"[]"}},)"
        R"({"id":"d","function":{"name":"","arguments":"{}"}}]}}],)"
        R"("usage":{"prompt_tokens":10,"completion_tokens":4,"prompt_cache_hit_tokens":6}})";
    server->answer(ScriptedAnswer().bytes(fakes::http_whole(200, "application/json", body)));
    agent::ModelProviderConfig config;
    config.base_url = server->base_url();
    config.model = "m";
    const auto client_executor = co_await asio::this_coro::executor;
    agent::OpenAiClient client(config, client_executor);
    const auto request = hello();
    // The capture encloses just the call, so the comparison below sees everything the client
    // reported during it.
    testing::internal::CaptureStderr();
    auto reply = co_await client.complete_with_max_tokens(request, 4096);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // gtest's fatal assertions expand to a plain return, which a coroutine body does not allow, so
    // P2P_REQUIRE stands in their place here.
    P2P_REQUIRE(reply.has_value());
    EXPECT_EQ(reply->text, "done");
    EXPECT_EQ(reply->reasoning, "why");
    P2P_REQUIRE(reply->tool_calls.size() == 3);
    EXPECT_EQ(reply->tool_calls[0], (agent::ToolCall{"a", "read", Json::parse(R"({"p":1})")}));
    EXPECT_EQ(reply->tool_calls[1].name, "list");
    // A call without an id gets one made up, whereas an id that is present but empty is kept as it
    // is, as the third call shows.
    EXPECT_TRUE(reply->tool_calls[1].id.starts_with("call_"));
    EXPECT_EQ(reply->tool_calls[1].input, Json::object());  // arguments that are not a string
    EXPECT_EQ(reply->tool_calls[2], (agent::ToolCall{"", "empty_id", Json::array()}));
    EXPECT_EQ(reply->usage, (agent::ModelUsage{10, 4, 6}));
    // The comparison is exact, so it also proves that the call without a name is dropped without a
    // line of its own.
    EXPECT_EQ(warnings, "[model] 工具 cut 的参数不是合法 JSON（疑似截断），已丢弃\n");
    // The temperature is held as a float; 0.2f written out as a double gives these digits. The
    // check is on the text of the body, so the order of the members counts as well.
    EXPECT_EQ(
        server->requests().at(0).body,
        R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.20000000298023224,"max_tokens":4096})");

    // The default answer of the fake, through `complete`.
    server->script({"po", "ng"});
    reply = co_await client.complete(request);
    P2P_REQUIRE(reply.has_value());
    EXPECT_EQ(reply->text, "pong");
    // The limit of tokens belongs to the other method alone: the second recorded request must not
    // mention it.
    EXPECT_EQ(server->requests().at(1).body.find("max_tokens"), std::string::npos);
    server->stop();
  });
}

TEST(OpenAiComplete, FailureTexts) {
  struct Case {
    std::string name;
    std::string answer;
    std::string text;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // The 502 page yields a parse failure and not a server error, so the body is parsed before the
  // status is judged. An "error" member counts by its presence, even when null and even with
  // status 200. Its message is sorted by keywords like any failure text, which is why "rate limit
  // hit" earns the rate hint. The last body is a single byte past the limit of 64 * 1024 * 1024 =
  // 67108864.
  const std::vector<Case> cases = {
      {"html page", fakes::http_whole(502, "text/html", "<html>Bad Gateway</html>"),
       "解析模型响应失败: ", true},
      {"empty body", fakes::http_whole(200, "application/json", ""), "解析模型响应失败: ", true},
      {"401 with message", fakes::http_whole(401, "application/json", R"({"error":{"message":"no"}})"),
       "API Key 无效或没有权限。请到 设置 → 模型与供应商 检查 API Key（原文：HTTP 401: no）"},
      {"500 without message", fakes::http_whole(500, "application/json", R"({"error":"x"})"),
       "模型服务暂时不可用（服务端错误）。请稍后再试（原文：模型服务返回 HTTP 500）"},
      {"2xx error null", fakes::http_whole(200, "application/json", R"({"error":null,"choices":[]})"),
       "上游模型错误"},
      {"2xx error message",
       fakes::http_whole(200, "application/json", R"({"error":{"message":"rate limit hit"}})"),
       "请求太频繁或额度不足（429）。请稍后再试，或检查账户余额（原文：rate limit hit）"},
      {"no choices", fakes::http_whole(200, "application/json", R"({"choices":[]})"),
       "响应缺少 choices[0].message"},
      {"array body", fakes::http_whole(200, "application/json", "[1]"), "响应缺少 choices[0].message"},
      {"body past the response limit",
       fakes::http_whole(200, "application/json", std::string(net::kDefaultResponseLimit + 1, ' ')),
       "解析模型响应失败: 响应体超过 67108864 字节上限"},
  };
  p2p_test::run_async([&]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    agent::ModelProviderConfig config;
    config.base_url = server->base_url();
    const auto client_executor = co_await asio::this_coro::executor;
    // One client serves the whole table, so a failed call must leave it usable for the next one.
    agent::OpenAiClient client(config, client_executor);
    const auto request = hello();
    for (const auto& c : cases) {
      // Queued right before its own call, which keeps answer and case paired.
      server->answer(ScriptedAnswer().bytes(c.answer));
      auto reply = co_await client.complete(request);
      P2P_REQUIRE(!reply.has_value());
      // Parse failures are compared by their start because the rest is the JSON parser's wording.
      if (c.prefix) {
        EXPECT_TRUE(reply.error().starts_with(c.text)) << c.name << ": " << reply.error();
      } else {
        EXPECT_EQ(reply.error(), c.text) << c.name;
      }
    }
    server->stop();
  });
}

TEST(OpenAiComplete, TransportFailuresNameTheRequest) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // The server takes the request and stays silent, so nothing but the client's time-out can end
    // the wait.
    server->answer(ScriptedAnswer().hang());
    agent::ModelProviderConfig config;
    config.base_url = server->base_url();
    config.timeout_ms = 500;
    const auto silent_executor = co_await asio::this_coro::executor;
    agent::OpenAiClient silent(config, silent_executor);
    const auto request = hello();
    auto reply = co_await silent.complete(request);
    P2P_REQUIRE(!reply.has_value());
    // The address stands in the text with the path added by the client, and the time-out hint is
    // chosen although the text also speaks of a request that failed to send.
    EXPECT_TRUE(reply.error().starts_with(
        "模型服务超时无响应。可在 设置 → 模型与供应商 里调大超时时间后重试（原文：请求模型失败: "
        "error sending request for url (" +
        config.base_url + "/chat/completions): Operation timed out"))
        << reply.error();

    // Port 1 on the loopback address normally has no listener, so the connection is refused at
    // once. The system's own wording follows the part compared below.
    config.base_url = "http://127.0.0.1:1/v1";
    const auto refused_executor = co_await asio::this_coro::executor;
    agent::OpenAiClient refused(config, refused_executor);
    reply = co_await refused.complete(request);
    P2P_REQUIRE(!reply.has_value());
    EXPECT_TRUE(reply.error().starts_with(
        "连不上模型服务。请检查网络 / VPN，以及 Base URL 是否填对（原文：请求模型失败: "
        "error sending request for url (http://127.0.0.1:1/v1/chat/completions): "))
        << reply.error();
    server->stop();
  });
}

// A call whose arguments cannot be read is left out of the reply and named among its dropped calls,
// with the cause, on both paths.
TEST(OpenAiComplete, ACallWhoseArgumentsCannotBeReadIsNamedAmongTheDroppedCalls) {
  // Balanced brackets, hence valid JSON, but 200 levels deep where 127 are accepted. The cause
  // reported must be the depth and not broken JSON.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  Json body = Json::parse(R"({"choices":[{"message":{"tool_calls":[]}}]})");
  // A reference into body: the calls pushed below land in the document that is parsed afterwards.
  auto& calls = body["choices"][0]["message"]["tool_calls"];
  calls.push_back({{"id", "a"}, {"function", {{"name", "deep"}, {"arguments", deep}}}});
  calls.push_back({{"id", "b"}, {"function", {{"name", "cut"}, {"arguments", "{\"x\":"}}}});
  calls.push_back({{"id", "c"}, {"function", {{"name", "fine"}, {"arguments", "{}"}}}});
  testing::internal::CaptureStderr();
  // The same deep arguments go through the parser for whole answers and through the function for
  // streamed calls.
  const auto reply = agent::parse_completion_response(body);
  const auto streamed = agent::finalize_tool_call("d", "deep", deep);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->tool_calls.size(), 1u);
  EXPECT_EQ(reply->tool_calls[0].name, "fine");
  // The dropped calls keep the order in which the answer listed them, and the call that can be
  // read survives beside them.
  const std::vector<agent::DroppedToolCall> dropped = {{"deep", "参数嵌套超过 127 层"},
                                                       {"cut", "参数不是合法 JSON（疑似截断）"}};
  EXPECT_EQ(reply->dropped_calls, dropped);
  ASSERT_FALSE(streamed.has_value());
  // The streamed path reports a dropped call as its error value, equal in name and cause to the
  // entry of the other path.
  EXPECT_EQ(streamed.error(), dropped[0]);
}

// "call_" is 5 characters and 16 lower-case hexadecimal digits follow, which makes 21. The search
// starts at index 5, since the letters of the prefix are not all digits.
bool made_up(const std::string& id) {
  return id.size() == 21 && id.starts_with("call_") &&
         id.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
}

// Ids made up for calls without one differ on both paths, and from those of another process that
// starts from the same state, as the next run of the application does (a counter from 0 in every
// process made call_0 again after each restart).
TEST(OpenAiComplete, MadeUpIdsDifferAcrossBothPathsAndProcesses) {
  // Neither call has an id or arguments; missing arguments do not cause a call to be dropped.
  const auto body = Json::parse(
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"a"}},{"function":{"name":"b"}}]}}]})");
  const auto reply = agent::parse_completion_response(body);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->tool_calls.size(), 2u);
  // Here an empty id counts as missing, and empty arguments are accepted.
  const auto streamed = agent::finalize_tool_call("", "c", "");
  ASSERT_TRUE(streamed.has_value());
  // A set drops duplicates, so a size of 3 means that the three ids differ.
  const std::set<std::string> ids = {reply->tool_calls[0].id, reply->tool_calls[1].id, streamed->id};
  EXPECT_EQ(ids.size(), 3u);
  for (const std::string& id : ids) EXPECT_TRUE(made_up(id)) << id;
  // A null message is a valid answer without text, unlike a missing one, which is an error.
  EXPECT_EQ(agent::parse_completion_response(Json::parse(R"({"choices":[{"message":null}]})"))->text,
            std::nullopt);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The child starts with a copy of the parent's memory, including any state from which ids are
  // made. Ids drawn from that state alone would come out equal on both sides.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string id = agent::finalize_tool_call("", "c", "")->id;
    // 21 bytes fit into a pipe in one write. The child then leaves through _exit, which skips the
    // exit handlers and buffered output inherited from the test program.
    const bool written = ::write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  const std::string own = agent::finalize_tool_call("", "c", "")->id;
  std::string theirs;
  char buffer[64];
  // read returns 0 only when no write end is open any more. That is why the parent closed its own
  // copy first; otherwise this loop would wait for ever.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    theirs.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  // Collects the child, and its exit status tells whether the whole id was written.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(made_up(theirs)) << theirs;
  EXPECT_NE(theirs, own);
}

}  // namespace openai_complete_test
