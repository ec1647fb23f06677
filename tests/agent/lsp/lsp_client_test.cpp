/*
 * Checks the client in two layers. The framing tests hand bytes straight to the parser and compare
 * the message or the error text. The connection tests start a scripted server process, run the
 * client's coroutines on the fixture's runtime and compare both the results and what the server
 * logged. A script holds one list of steps per start, and most lists begin with the handshake, so
 * the first request of a test has id 2. Failures are compared by their display text, which makes
 * those texts part of what is fixed here.
 */
#include "agent/lsp/lsp_client.hpp"

#include <gtest/gtest.h>

#include "agent/lsp/lsp_fake_rig.hpp"

namespace {

using namespace agent::lsp;
using namespace lsp_test;
using namespace std::chrono_literals;

// Gives the first outcome, a message or a failure. next(false) may say that more bytes are needed;
// next(true) tells the parser that the input has ended, so it must then give an outcome.
LspResult<Json> parse_all(const std::string& bytes, bool byte_by_byte) {
  LspFrameParser parser;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (byte_by_byte) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      parser.feed(data + i, 1);
      // Returning at the first outcome matters for refused input: a failure may show before the
      // last byte has been fed.
      if (auto message = parser.next(false)) return std::move(*message);
    }
  } else {
    parser.feed(data, bytes.size());
  }
  auto message = parser.next(true);
  EXPECT_TRUE(message.has_value());
  return message ? std::move(*message) : std::unexpected(LspError::io("no answer"));
}

TEST(LspFraming, HeaderAndBodyCases) {
  // The two quotes bring the body to 16777214 + 2 = 16777216 bytes, exactly the limit that the
  // refused case below passes by one.
  const std::string big_ok = "Content-Length: 16777216\r\n\r\n\"" + std::string(16777214, 'a') + "\"";
  // The cases fix how lenient the header is. The name is case-sensitive, a bare \n ends a line,
  // blanks around the number are dropped, and a line of blanks ends the header. With two lengths
  // the last one decides, even when it is no number: "2" then "x" counts as missing, "x" then "2"
  // reads two bytes. Input that ends in the header is an EOF, but input that ends in the body is
  // an IO error.
  const struct {
    std::string bytes;
    std::string expected;  // the message compact, or the failure's display text
  } cases[] = {
      {"Content-Length: 2\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n{}", "{}"},
      {"content-length: 2\r\n\r\n{}", "协议错误: 缺少 Content-Length"},
      {"Content-Length: 2\n\n{}", "{}"},
      {"Content-Length:2  \r\n \r\n[1]", "协议错误: "},
      {"Content-Length:3  \r\n \r\n[1]", "[1]"},
      {"Content-Length: +2\r\n\r\n{}", "{}"},
      {"Content-Length: 2\r\nContent-Length: x\r\n\r\n{}", "协议错误: 缺少 Content-Length"},
      {"Content-Length: x\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"Content-Length: 0\r\n\r\n", "协议错误: "},
      {"Content-Length: 4\r\n\r\n{} x", "协议错误: "},
      {"Content-Length: 16777217\r\n\r\n", "协议错误: Content-Length 16777217 超过上限 16777216"},
      {"", "server 已退出（EOF）"},
      {"Content-Length: 2\r\n", "server 已退出（EOF）"},
      {"Content-Length: 9\r\n\r\n{}", "IO: failed to fill whole buffer"},
      {"Content-Length: 2\r\nX: \xff\r\n\r\n{}", "IO: stream did not contain valid UTF-8"},
  };
  // Each case runs in one piece and byte by byte, so a result can't depend on where a read happens
  // to split the bytes.
  for (bool byte_by_byte : {false, true}) {
    for (const auto& c : cases) {
      const auto got = parse_all(c.bytes, byte_by_byte);
      const std::string text = got ? got->dump() : got.error().display();
      // The bare prefix stands for any protocol error. It is used where the JSON parser refuses
      // the body, such as length 2 over "[1]", which leaves "[1".
      if (c.expected == "协议错误: ") {
        EXPECT_TRUE(!got && got.error().kind == LspErrorKind::Protocol) << c.bytes << " -> " << text;
      } else {
        EXPECT_EQ(text, c.expected) << c.bytes;
      }
    }
  }
  const auto big = parse_all(big_ok, false);
  ASSERT_TRUE(big);
  // The parsed string has lost its two quotes, hence two less than the body's length.
  EXPECT_EQ(big->get_ref<const std::string&>().size(), 16777214u);
}

// Two frames arrive in one feed, so the parser must keep the bytes after the first body for the
// next call. The third call finds nothing and says so without a failure.
TEST(LspFraming, MessagesFollowEachOtherAndFramesAreCompact) {
  LspFrameParser parser;
  const std::string bytes = "Content-Length: 1\r\n\r\n1Content-Length: 1\n\n2";
  parser.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // get_ptr gives null for another number type, so this also needs the 1 to be stored as unsigned.
  EXPECT_EQ(*parser.next(false)->value().get_ptr<const Json::number_unsigned_t*>(), 1u);
  EXPECT_EQ(*parser.next(false)->value().get_ptr<const Json::number_unsigned_t*>(), 2u);
  EXPECT_FALSE(parser.next(false).has_value());

  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = 1;
  // The character takes three bytes in UTF-8, so the body has 46 characters but a length of 48.
  // The length must count bytes, or the reader would stop short of the closing braces.
  message["params"] = {{"text", "中"}};
  EXPECT_EQ(lsp_frame(message),
            "Content-Length: 48\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"params\":{\"text\":\"中\"}}");
}

// The tests below compare whole texts, so a changed prefix here breaks them too.
TEST(LspErrorTexts, Display) {
  EXPECT_EQ(LspError::spawn("program not found").display(), "启动语言服务器失败: program not found");
  EXPECT_EQ(LspError::io("Broken pipe").display(), "IO: Broken pipe");
  EXPECT_EQ(LspError::rpc(-32601, "nope").display(), "JSON-RPC 错误 code=-32601: nope");
  EXPECT_EQ(LspError::protocol("x").display(), "协议错误: x");
  EXPECT_EQ(LspError::eof().display(), "server 已退出（EOF）");
}

// The runtime belongs to the fixture and so outlives the clients that the test bodies create on
// it.
class LspConnection : public ::testing::Test {
 protected:
  // Returns after the handshake. A failure is recorded and gives null, so callers assert the
  // pointer before they use it.
  std::unique_ptr<LspClient> start(const FakeServer& server, LspLimits limits = {}) {
    auto client = run(runtime_, lsp_session_start(server.config(), "file:///w", limits));
    EXPECT_TRUE(client) << client.error().display();
    return client ? std::move(*client) : nullptr;
  }
  LspResult<Json> request(LspClient& client, const std::string& method) {
    return run(runtime_, client.lsp_send_request(method, Json::object()));
  }

  base::Runtime runtime_;
};

TEST_F(LspConnection, HandshakeIdsAndServerRequests) {
  // All of the sends before the first reply arrive while x/first waits. The response with the
  // string "2" must not answer the request with the number 2. The server's own requests are
  // answered in between, each with its id and the id's type kept.
  const Json script = Json::array({steps(handshake(), Json::parse(R"([
      {"read": "x/first"},
      {"send": {"jsonrpc": "2.0", "id": "2", "result": "not ours"}},
      {"send": {"jsonrpc": "2.0", "id": "abc", "method": "window/workDoneProgress/create", "params": {}}},
      {"read_reply": true},
      {"send": {"jsonrpc": "2.0", "id": 7, "method": "workspace/configuration",
                "params": {"items": [{"section": "a"}, {"section": "b"}]}}},
      {"read_reply": true},
      {"send": {"jsonrpc": "2.0", "id": 8, "method": "workspace/configuration", "params": {}}},
      {"read_reply": true},
      {"send": {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                "params": {"uri": "file:///w/a.c", "diagnostics": [{"message": "m"}]}}},
      {"reply": {"result": {"answer": 42}}},
      {"read": "x/second"},
      {"reply": {"error": null, "result": 1}},
      {"read": "x/third"},
      {"reply": {"error": {"data": 1}}},
      {"read": "x/fourth"},
      {"reply": {}}
  ])"))});
  FakeServer server(script);
  auto client = start(server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(run(runtime_, client->lsp_send_notification("x/note", Json::object())));
  const auto first = request(*client, "x/first");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->dump(), R"({"answer":42})");
  // An "error" key makes the reply a failure even when it is null and a result stands beside it.
  // The missing code and message become -1 and an empty text.
  const auto second = request(*client, "x/second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "JSON-RPC 错误 code=-1: ");
  EXPECT_EQ(request(*client, "x/third").error().display(), "JSON-RPC 错误 code=-1: ");
  // A reply with neither result nor error is a success with a null value.
  const auto fourth = request(*client, "x/fourth");
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fourth->is_null());
  // Stored while the request waited, answered at once now.
  const auto diagnostics = run(runtime_, client->lsp_wait_diagnostics("file:///w/a.c", 10s));
  ASSERT_EQ(diagnostics.size(), 1u);

  const std::vector<Json> log = server.log();
  const auto initialize = server.messages("initialize");
  ASSERT_EQ(initialize.size(), 1u);
  Json params = initialize[0]["params"];
  EXPECT_EQ(initialize[0]["id"], 1);
  // The process id differs in each run, so its type is checked here and the value is then set to 0
  // before the whole text is compared.
  EXPECT_TRUE(params["processId"].is_number_integer());
  params["processId"] = 0;
  EXPECT_EQ(
      params.dump(),
      R"({"processId":0,"rootUri":"file:///w","capabilities":{"textDocument":{"hover":{"contentFormat":)"
      R"(["markdown","plaintext"]},"definition":{},"references":{},"documentSymbol":{},)"
      R"("publishDiagnostics":{}}},"clientInfo":{"name":"zel-agent","version":"0.1.0"}})");
  EXPECT_EQ(server.messages("initialized")[0]["params"], Json::object());
  // Initialize took id 1, and the two notifications sent before this request use up no number.
  EXPECT_EQ(server.messages("x/first")[0]["id"], 2);
  EXPECT_EQ(server.messages("x/second")[0]["id"], 3);
  std::vector<std::string> replies;
  // The log also holds plain "start" strings, hence the is_object check. An object without a
  // method is a reply from the client.
  for (const Json& line : log) {
    if (line.is_object() && !line.contains("method")) replies.push_back(line.dump());
  }
  // workspace/configuration is answered with one null per item, so two items give [null,null];
  // without an items list the result is a plain null.
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"abc","result":null})",
                                               R"({"jsonrpc":"2.0","id":7,"result":[null,null]})",
                                               R"({"jsonrpc":"2.0","id":8,"result":null})"}));
}

TEST_F(LspConnection, SilenceLimitIgnoresAStringId) {
  FakeServer server(Json::array({steps(handshake(), Json::parse(R"([
      {"read": "x/q"}, {"send": {"jsonrpc": "2.0", "id": "2", "result": 1}}])"))}));
  auto client = start(server);
  ASSERT_TRUE(client);
  // The limits are changed after the handshake, so a slow start of the server doesn't run into the
  // 300 ms.
  client->set_limits({.silence = 300ms, .write = 60s, .shutdown = 2s});
  // From here on `start` is this time and hides the fixture's method of that name.
  const auto start = std::chrono::steady_clock::now();
  const auto answer = request(*client, "x/q");
  ASSERT_FALSE(answer);
  // The text shows whole seconds, so 300 ms appears as 0s.
  EXPECT_EQ(answer.error().display(), "协议错误: server 响应超时（0s）");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// The body of exactly 16 MiB answers nothing, so the client must read past it to find the reply
// with 5. One byte more is refused from the header.
TEST_F(LspConnection, LargestBodyIsReadAndOneMoreIsRefused) {
  FakeServer server(Json::array({steps(handshake(), Json::parse(R"([
      {"read": "x/a"}, {"big": 16777216}, {"reply": {"result": 5}},
      {"read": "x/b"}, {"big": 16777217}])"))}));
  auto client = start(server);
  ASSERT_TRUE(client);
  const auto a = request(*client, "x/a");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a, 5);
  const auto b = request(*client, "x/b");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "协议错误: Content-Length 16777217 超过上限 16777216");
  // The connection stays failed.
  EXPECT_EQ(request(*client, "x/c").error().display(), b.error().display());
}

// Where the output stops decides the error. Ten bytes are announced and two arrive, so the first
// server ends inside a body; the second ends between messages.
TEST_F(LspConnection, OutputEndingInABodyOrBeforeAHeader) {
  FakeServer in_body(Json::array({steps(handshake(), Json::parse(R"([
      {"read": "x/a"}, {"raw": "Content-Length: 10\r\n\r\n{}"}, {"exit": true}])"))}));
  auto client = start(in_body);
  ASSERT_TRUE(client);
  EXPECT_EQ(request(*client, "x/a").error().kind, LspErrorKind::Io);

  FakeServer before_header(
      Json::array({steps(handshake(), Json::parse(R"([{"read": "x/a"}, {"exit": true}])"))}));
  client = start(before_header);
  ASSERT_TRUE(client);
  EXPECT_EQ(request(*client, "x/a").error().display(), "server 已退出（EOF）");
  // Diagnostics of an ended server: what is stored, at once, not at the end of the two-minute
  // wait (the bound is a hang guard).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(runtime_, client->lsp_wait_diagnostics("file:///x", 120s)).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
}

TEST_F(LspConnection, FloodOfDiagnosticsDuringALargeChange) {
  // The server publishes after every chunk it reads (2 KB per 64 KB) and reads nothing while its
  // output is full: a client that did not read all the time would block in its write until the
  // write limit.
  FakeServer server(Json::array({steps(handshake(), Json::parse(R"([
      {"read": "textDocument/didOpen"}, {"flood": true}, {"read": "textDocument/didChange"}, {"serve": true}])"))}));
  auto client = start(server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(run(runtime_, lsp_document_sync(*client, "file:///w/big.c", "c", "int x;")));
  // In chunks of 64 KB this is 128 chunks, so the server publishes about 256 KB while the client
  // is still writing, more than a Linux pipe holds by default.
  const std::string big(8 * 1024 * 1024, 'x');
  const auto synced = run(runtime_, lsp_document_sync(*client, "file:///w/big.c", "c", big));
  ASSERT_TRUE(synced) << synced.error().display();
  // The first sync opened the document as version 1, and the change raised it to 2.
  EXPECT_EQ(client->documents["file:///w/big.c"].second, 2);
  const auto after = request(*client, "x/after");
  ASSERT_TRUE(after) << after.error().display();
}

// A new list for a uri replaces the old one and isn't added to it. The notification whose uri is a
// number and the one without a list must not fail the request that waits.
TEST_F(LspConnection, DiagnosticsWaitAndReplacement) {
  FakeServer server(Json::array({steps(handshake(), Json::parse(R"([
      {"read": "x/a"},
      {"send": {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                "params": {"uri": "file:///d", "diagnostics": [{"message": "one"}]}}},
      {"send": {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                "params": {"uri": "file:///d", "diagnostics": [{"message": "two"}, {"message": "three"}]}}},
      {"send": {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": {"uri": 5}}},
      {"send": {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": {"uri": "file:///e"}}},
      {"reply": {"result": null}}])"))}));
  auto client = start(server);
  ASSERT_TRUE(client);
  // The reply comes after the notifications on the same stream, so once it is here they have been
  // handled.
  ASSERT_TRUE(request(*client, "x/a"));
  const auto d = run(runtime_, client->lsp_wait_diagnostics("file:///d", 5s));
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]["message"], "two");
  // An empty list does not end the wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(runtime_, client->lsp_wait_diagnostics("file:///e", 200ms)).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // After this the old two entries must be gone, and the short wait finds nothing.
  client->forget_diagnostics("file:///d");
  EXPECT_TRUE(run(runtime_, client->lsp_wait_diagnostics("file:///d", 10ms)).empty());
}

TEST_F(LspConnection, WriteToAServerThatStopsReadingEnds) {
  FakeServer server(Json::array({steps(handshake(), Json::parse(R"([
      {"read": "textDocument/didOpen"}, {"sleep": 60}])"))}));
  auto client = start(server);
  ASSERT_TRUE(client);
  // Silence stays at 60 s, so the failure can come only from the write limit of 1 s.
  client->set_limits({.silence = 60s, .write = 1s, .shutdown = 2s});
  // The script reads this didOpen and then sleeps, so nothing takes the 8 MiB that follow and the
  // write gets stuck once the buffers are full.
  ASSERT_TRUE(run(runtime_, lsp_document_sync(*client, "file:///w/a.c", "c", "x")));
  const auto synced =
      run(runtime_, lsp_document_sync(*client, "file:///w/a.c", "c", std::string(8 << 20, 'y')));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().display(), "IO: 写入超时（1s）");
  // A failed notification leaves the document as it was.
  EXPECT_EQ(client->documents["file:///w/a.c"], (std::pair<std::string, std::int64_t>{"x", 1}));
}

}  // namespace

namespace {

// A language server's frames built to hurt: each fails the request with its text, and the next
// start of the server serves the next request.
class OutsideInputLsp : public LspConnection {};

TEST_F(OutsideInputLsp, DeepBodyLongBodyAndEndlessHeaderAreRefusedAndTheNextStartServes) {
  // The 33 characters before the first bracket put column 160 at the 127th bracket. With the outer
  // object that is level 128, where the parser gives up, long before the 100,000 levels are built.
  const std::string deep =
      R"({"jsonrpc":"2.0","id":2,"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The last two cases go one past a limit taken from the client's own constants, while the texts
  // spell out the numbers: a changed limit has to be changed here too.
  const struct {
    const char* name;
    Json step;
    std::string text;
  } cases[] = {
      {"nested 100 000 levels",
       {{"raw", "Content-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep}},
       "协议错误: recursion limit exceeded at line 1 column 160"},
      {"body past 16 MiB", {{"big", kLspMaxBody + 1}}, "协议错误: Content-Length 16777217 超过上限 16777216"},
      {"header line without end",
       {{"raw", std::string(kLspMaxHeaderLine + 1, 'X')}},
       "协议错误: 头部行超过 65536 字节上限"},
  };
  for (const auto& c : cases) {
    // The first start of the server plays the bad list and the second start the good one.
    const Json bad = steps(handshake(), Json::array({{{"read", "x/a"}}, c.step}));
    const Json good = steps(handshake(), Json::array({{{"serve", true}}}));
    FakeServer server(Json::array({bad, good}));
    auto client = start(server);
    ASSERT_TRUE(client) << c.name;
    const auto refused = request(*client, "x/a");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().display(), c.text) << c.name;
    // The failed client is dropped before the second start, so the next one begins with a new
    // process and a new handshake.
    client.reset();
    auto next = start(server);
    ASSERT_TRUE(next) << c.name;
    const auto served = request(*next, "x/b");
    ASSERT_TRUE(served) << c.name << ": " << served.error().display();
    // The serving script answers with a null result, so a success with null is what counts here.
    EXPECT_TRUE(served->is_null());
  }
}

}  // namespace
