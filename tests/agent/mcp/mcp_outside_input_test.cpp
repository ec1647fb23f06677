// Answers built to hurt, from the MCP servers of the fakes: a tool result nested 100 000 levels and
// bodies past the caps, over stdio (the SDK fixture's "hostile" mode) and over HTTP (the scripted
// fake). Each call is refused with its text, and the next good call works; the message reader
// itself on the inputs that decide what a refused answer still tells.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/mcp/http_connection.hpp"
#include "agent/mcp/mcp_session.hpp"
#include "agent/mcp/server_message.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "mcp_rig.hpp"

namespace mcp_outside_input_test {

using namespace agent::mcp;
using namespace std::chrono_literals;
using base::Json;
using mcp_test::run;
using Session = std::shared_ptr<McpSession>;
using ::testing::HasSubstr;

// Far beyond the reader's limit of 127 levels, so the exact number does not matter. At two bytes
// per level the text is 200 000 bytes and stays well below the 16 MiB caps, which makes depth the
// only reason to refuse it.
constexpr std::size_t kDeep = 100000;

// The brackets balance, so this is well-formed JSON that is refused for its depth and not for its
// syntax.
std::string deep_value() { return std::string(kDeep, '[') + std::string(kDeep, ']'); }

// A tools/call answer whose text member holds `value` (JSON text).
std::string call_answer(const std::string& id, const std::string& value) {
  // Both arguments are pasted in unescaped, so they must already be JSON text; a string value has
  // to bring its own quotes.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":)" + value +
         "}]}}";
}

// The quotes and the surrounding message come on top of `bytes`, so passing a cap as the count
// always gives an answer larger than that cap.
std::string long_text(std::size_t bytes) { return "\"" + std::string(bytes, 'a') + "\""; }

TEST(OutsideInputMcpReader, RefusedMessagesTellWhichRequestTheyAnswer) {
  // `answers` is the id of the request that the refused message would have answered. It is empty
  // if the message cannot be tied to one, in which case no waiting call can be failed because of
  // it.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int64_t> answers;
  };
  const std::string deep = deep_value();
  // An id counts only beside a `result` or `error`, and only as a number within 64 signed bits;
  // 9223372036854775808 is one too many. A message with a `method` is a request of the server's
  // own, so its id 3 is not reported. The id is found even behind a value that is too deep, and it
  // survives when the text breaks off after it.
  const std::vector<Case> cases{
      {"deep result", R"({"jsonrpc":"2.0","id":7,"result":)" + deep + "}", 7},
      {"deep error", R"({"id":8,"error":{"data":)" + deep + "}}", 8},
      {"id after the result", R"({"result":)" + deep + R"(,"id":9})", 9},
      {"deep request", R"({"id":3,"method":"x","params":)" + deep + "}", std::nullopt},
      {"deep notification", R"({"method":"x","params":)" + deep + "}", std::nullopt},
      {"answer with a string id", R"({"id":"a","result":)" + deep + "}", std::nullopt},
      {"answer with an id past 64 bits", R"({"id":9223372036854775808,"result":)" + deep + "}", std::nullopt},
      {"broken answer", R"({"id":4,"result":{"a":})", 4},
      {"cut answer", R"({"id":5,"result":[1,)", 5},
      {"deep array", deep, std::nullopt},
      {"not JSON", "hello", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_server_message(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().answers, c.answers) << c.name;
    EXPECT_FALSE(read.error().reason.empty()) << c.name;
  }
  auto deep_read = read_server_message(cases[0].text);
  // The text before the first bracket is 33 characters long, so column 160 is the 127th bracket.
  // The enclosing object is a level too, which makes that bracket level 128.
  EXPECT_EQ(deep_read.error().reason, "recursion limit exceeded at line 1 column 160");

  // 127 levels read and write back; the 128th is refused.
  const std::string ok = R"({"id":1,"result":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // 126 arrays inside one object make 127 levels; the refused text below has one array more.
  auto read = read_server_message(ok);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dump(), ok);
  EXPECT_FALSE(
      read_server_message(R"({"id":1,"result":)" + std::string(127, '[') + std::string(127, ']') + "}"));
}

// ---------------------------------------------------------------------------------------------
// Over stdio.

std::string node() { return TV_NODE_PROGRAM; }
std::string fixture() { return (mcp_test::fixtures_dir() / "sdk_fixture.mjs").string(); }

// Each call starts a fresh server process in its hostile mode, so no case inherits a connection
// damaged by another.
McpResult<Session> connect_hostile(base::Runtime& rt) {
  return run(rt, connect_stdio_with_retry(30s, node(), {fixture(), "hostile"}, {}));
}

TEST(OutsideInputMcpStdio, DeepResultAndLongLineAreRefusedAndTheNextCallWorks) {
  TV_REQUIRE_MCP_FIXTURES();
  struct Case {
    const char* tool;
    const char* text;
    bool connection_lives;  // else the line ended it, and a new connection serves the next call
  };
  // The first text stops before the column number, which depends on how long the request id is.
  // 16777216 bytes are 16 MiB.
  const std::vector<Case> cases{
      {"deep", "协议错误: 服务端的响应无法读取：recursion limit exceeded at line 1 column ", true},
      {"huge", "协议错误: 服务端单条消息超过 16777216 字节上限", false},
  };
  base::Runtime rt;
  for (const auto& c : cases) {
    auto session = connect_hostile(rt);
    ASSERT_TRUE(session) << mcp_error_display(session.error());
    auto refused = run(rt, (*session)->call_tool(c.tool, Json::object()));
    ASSERT_FALSE(refused) << c.tool;
    EXPECT_THAT(mcp_error_display(refused.error()), HasSubstr(c.text)) << c.tool;

    // Where the connection survives, the good call goes over the same session, and that is the
    // proof that it survived. Otherwise the old session is closed and a new one takes its place.
    Session next = *session;
    if (!c.connection_lives) {
      run(rt, (*session)->close());
      auto again = connect_hostile(rt);
      ASSERT_TRUE(again) << mcp_error_display(again.error());
      next = *again;
    }
    auto good = run(rt, next->call_tool("after", Json::object()));
    ASSERT_TRUE(good) << c.tool << ": " << mcp_error_display(good.error());
    EXPECT_EQ(call_result_text(*good), "called after");
    run(rt, next->close());
  }
}

// ---------------------------------------------------------------------------------------------
// Over streamable HTTP.

net::HttpResponse event_answer(const std::string& data) {
  // The blank line ends the event. `data` must not contain a line break, as that would split it
  // into further fields.
  return fakes::sse_response({"id: c1\ndata: " + data + "\n\n"});
}

TEST(OutsideInputMcpHttp, DeepAndOversizedAnswersAreRefusedAndTheNextCallWorks) {
  // The answer is built from the id of the call it replies to, which is known only once the
  // request arrives; with any other id the client could not match it to its call.
  struct Case {
    const char* name;
    std::function<net::HttpResponse(const std::string& id)> answer;
    const char* text;
  };
  const std::vector<Case> cases{
      {"deep JSON answer",
       [](const std::string& id) { return net::HttpResponse::json(200, call_answer(id, deep_value())); },
       "响应不是合法的 JSON-RPC 消息（recursion limit exceeded at line 1 column "},
      {"deep event", [](const std::string& id) { return event_answer(call_answer(id, deep_value())); },
       "协议错误: 服务端的响应无法读取：recursion limit exceeded at line 1 column "},
      {"JSON answer past 16 MiB",
       [](const std::string& id) {
         // The text alone fills the cap, and the message around it pushes the body past it.
         return net::HttpResponse::json(200, call_answer(id, long_text(kMaxJsonBodyBytes)));
       },
       "MCP 响应体超过 16777216 字节上限"},
      {"event past 16 MiB",
       [](const std::string& id) { return event_answer(call_answer(id, long_text(kMaxEventBytes))); },
       "SSE 单事件超过 16777216 字节上限"},
      // A JSON-RPC error read whole would be the server's error; past the cap only its status counts.
      {"error body past 64 KiB",
       [](const std::string& id) {
         // Spaces after the object leave it valid JSON, so only the size stands in the way of
         // reading it. The expected text shows status 500 and the start of the body, not the
         // server's code -32001.
         return net::HttpResponse::json(500, R"({"jsonrpc":"2.0","id":)" + id +
                                                 R"(,"error":{"code":-32001,"message":"padded"}})" +
                                                 std::string(kMaxErrorBodyBytes, ' '));
       },
       "HTTP 500：{\"jsonrpc\""},
  };
  base::Runtime rt;
  fakes::FakeMcpHttpServer server{rt.executor()};
  server.answer_calls_as_json(true);
  auto client = std::make_shared<net::HttpClient>(rt.executor());
  // One session serves all the cases, so each good call also shows that the refusal before it did
  // not end the session.
  auto session = run(rt, connect_http_with_retry(10s, client, server.url(), {}, {}));
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  for (const auto& c : cases) {
    // Applies to the next call only; the good call after it gets the fake's normal echo.
    server.script_call(c.answer);
    auto refused = run(rt, (*session)->call_tool("echo", Json{{"message", "bad"}}));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_THAT(mcp_error_display(refused.error()), HasSubstr(c.text)) << c.name;
    auto good = run(rt, (*session)->call_tool("echo", Json{{"message", "good"}}));
    ASSERT_TRUE(good) << c.name << ": " << mcp_error_display(good.error());
    EXPECT_EQ(call_result_text(*good), "Echo: good");
  }
  run(rt, (*session)->close());
}

}  // namespace mcp_outside_input_test
