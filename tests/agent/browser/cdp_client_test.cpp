// The DevTools client against a scripted WebSocket server (tests/fakes): frame headers, the
// handshake's answers, replies joined over frames, pings, closing, the frame limit, the event
// hook's commands and their ids, and where the WebSocket URL is found in the browser's output.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/browser/cdp_client.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_ws_server.hpp"

namespace {

using agent::Json;
using fakes::ws_server_frame;

// The empty line ends the handshake; whatever a script sends after it is read as WebSocket frames.
const std::string kUpgraded = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

// The failure's text, or a marker when the call answered: comparing it never reads the error of
// an answered call (which a slow machine can turn into a crash instead of a failed check).
template <class T>
std::string failure_text(const base::Result<T>& result) {
  return result ? std::string("(answered)") : result.error().message;
}

// A test first queues the server's steps, then connects and calls. The steps run in order, and
// await_frame() holds back the following ones until the client has sent another frame, which ties
// each scripted reply to the call it answers.
class CdpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = fakes::FakeWsServer::start(runtime_.executor()); }
  void TearDown() override { server_->stop(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test's thread until the coroutine ends; on a thread of the runtime it would hold
    // up the work it waits for.
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  // A client is not default-constructible, so the future carries it boxed.
  static boost::asio::awaitable<std::shared_ptr<base::Result<agent::CdpClient>>> boxed_connect(
      std::string url, agent::CdpTimeouts timeouts) {
    co_return std::make_shared<base::Result<agent::CdpClient>>(co_await agent::cdp_connect(url, timeouts));
  }
  base::Result<agent::CdpClient> open(const std::string& url, agent::CdpTimeouts timeouts = {}) {
    return std::move(*run(boxed_connect(url, timeouts)));
  }
  base::Result<agent::CdpClient> connect(agent::CdpTimeouts timeouts = {}) {
    return open(server_->url(), timeouts);
  }
  // Connects and runs one call of Foo.bar.
  base::Result<Json> call_once(agent::CdpClient& client, Json params = Json::object()) {
    // Runs on the client it is given. Each call takes the next id of that client, starting at 1,
    // so the scripted replies have to carry matching ids.
    return run(agent::cdp_call(client, "Foo.bar", std::move(params)));
  }
  std::vector<Json> sent_messages() const {
    std::vector<Json> out;
    for (const auto& frame : server_->frames())
      if (frame.opcode == 1) out.push_back(Json::parse(frame.payload));
    return out;
  }

  base::Runtime runtime_{base::Runtime::Options{.io_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<fakes::FakeWsServer> server_;
};

TEST(CdpFrames, HeaderLengthsAndMasking) {
  const struct {
    std::size_t payload;
    // The sizes sit on both sides of each change of the length form: up to 125 the length fits in
    // the second byte, up to 65535 it takes two more bytes, and beyond that eight. The header
    // column leaves out the four mask bytes.
    std::size_t header;
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (const auto& c : cases) {
    const std::string payload(c.payload, 'a');
    const std::string frame = agent::ws_encode_text_frame(payload);
    // For 126 bytes of payload this is 4 + 4 + 126 = 134.
    ASSERT_EQ(frame.size(), c.header + 4 + c.payload) << c.payload;
    // 0x81 is the final-frame bit together with opcode 1, text. The top bit of the next byte says
    // that the frame is masked, which WebSocket demands of clients.
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[1]) & 0x80, 0x80);
    const std::uint8_t code = static_cast<std::uint8_t>(frame[1]) & 0x7F;
    EXPECT_EQ(code, c.payload <= 125 ? c.payload : c.payload <= 65535 ? 126 : 127);
    std::uint64_t length = c.payload;
    if (c.header > 2) {
      length = 0;
      // The extended length has its highest byte first: 126 is stored as 00 7E, and 65536 as 00 00
      // 00 00 00 01 00 00.
      for (std::size_t i = 2; i < c.header; ++i) length = (length << 8) | static_cast<std::uint8_t>(frame[i]);
    }
    EXPECT_EQ(length, c.payload);
    std::string unmasked;
    for (std::size_t i = 0; i < c.payload; ++i)
      unmasked.push_back(static_cast<char>(frame[c.header + 4 + i] ^ frame[c.header + i % 4]));
    EXPECT_EQ(unmasked, payload);
  }
}

// The URL may start in the middle of a word and ends at the first white space, which includes a
// tab and the wide space U+3000 but not a letter such as é. A line with a localhost URL gives
// nothing.
TEST(CdpFrames, WebSocketUrlInStandardErrorLines) {
  const struct {
    std::string line;
    std::optional<std::string> url;
  } cases[] = {
      {"DevTools listening on ws://127.0.0.1:9222/devtools/browser/abc and more",
       "ws://127.0.0.1:9222/devtools/browser/abc"},
      {"DevTools listening on ws://127.0.0.1:9222/devtools/browser/abc",
       "ws://127.0.0.1:9222/devtools/browser/abc"},
      {"xyzws://127.0.0.1:1/a\tb", "ws://127.0.0.1:1/a"},
      {"at ws://127.0.0.1:2/p\u3000rest", "ws://127.0.0.1:2/p"},
      {"ws://127.0.0.1:3/é/x y", "ws://127.0.0.1:3/é/x"},
      {"DevTools listening on ws://localhost:9222/devtools/browser/abc", std::nullopt},
      {"[1217/090625.153660:ERROR:dbus/object_proxy.cc:572] Failed", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::devtools_ws_url_in_line(c.line), c.url) << c.line;
}

TEST_F(CdpClientTest, HandshakeRequestAndAnswers) {
  // The reason text and the headers are free; the version and the 101 status are what the client
  // goes by, as the refusals in the next test show.
  server_->send("HTTP/1.1 101 Whatever Reason\r\nX-Anything: 1\r\n\r\n");
  auto client = connect();
  ASSERT_TRUE(client) << client.error().message;
  const std::string request = server_->request();
  EXPECT_TRUE(request.starts_with(
      "GET /devtools/browser/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"))
      << request;
  EXPECT_NE(request.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "),
            std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  // next_id holds the last id used, so the first call on a new client sends id 1.
  EXPECT_EQ(client->next_id, 0);

  // The path defaults to "/"; other schemes are refused before any connection.
  auto bare = fakes::FakeWsServer::start(runtime_.executor());
  bare->send(kUpgraded);
  ASSERT_TRUE(open("ws://127.0.0.1:" + std::to_string(bare->port())));
  EXPECT_TRUE(bare->request().starts_with(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bare->port()) + "\r\n"));
  for (const char* url : {"wss://127.0.0.1:1/x", "http://127.0.0.1:1/x"})
    EXPECT_EQ(failure_text(open(url)), "CDP 需 ws:// URL");
}

TEST_F(CdpClientTest, HandshakeRefusals) {
  const struct {
    std::string answer;
    bool closes;
    std::string error;
  } cases[] = {
      {"HTTP/1.0 101 Switching Protocols\r\n\r\n", false, "CDP 握手失败：HTTP/1.0 101 Switching Protocols"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, "CDP 握手失败：HTTP/1.1 404 Not Found"},
      {"HTTP/1.1 101 OK\r\n", true, "CDP 握手：连接关闭"},
  };
  for (const auto& c : cases) {
    auto server = fakes::FakeWsServer::start(runtime_.executor());
    server->send(c.answer);
    if (c.closes) server->close();
    auto client = open(server->url());
    ASSERT_FALSE(client);
    EXPECT_EQ(failure_text(client), c.error);
  }
  // 8,192 bytes without the empty line are tolerated when the 8,193rd byte completes it.
  const std::string head = "HTTP/1.1 101 OK\r\nX: ";
  // The head takes 20 bytes and the ending 4, so 8169 letters fill the answer to 8193. One more
  // letter below makes 8194, which is refused.
  const std::string exact = head + std::string(8193 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), 8193u);
  auto fits = fakes::FakeWsServer::start(runtime_.executor());
  fits->send(exact);
  EXPECT_TRUE(open(fits->url()));
  auto over = fakes::FakeWsServer::start(runtime_.executor());
  over->send(head + std::string(8194 - head.size() - 4, 'a') + "\r\n\r\n");
  EXPECT_EQ(failure_text(open(over->url())), "CDP 握手响应过长");
  // A silent server: the handshake read's own deadline.
  auto silent = fakes::FakeWsServer::start(runtime_.executor());
  // The server stays quiet for 5 seconds while the client's limit is 100 ms. The seconds in the
  // expected text are fixed wording and do not follow the configured limit.
  silent->pause(std::chrono::seconds(5));
  agent::CdpTimeouts quick;
  quick.handshake_read = std::chrono::milliseconds(100);
  EXPECT_EQ(failure_text(open(silent->url(), quick)), "CDP 握手读超时（30s）");
}

TEST_F(CdpClientTest, ReplySplitOverFramesPingAndEvents) {
  const std::string reply = R"({"id":1,"result":{"v":"split"}})";
  // The client sends five frames here: the first call, the pong and three more calls. Each
  // await_frame() stands for one of them, so a missing pong would stall the script before the
  // first reply. The event, the pong, the binary frame and the reply with id 1.0 must all be
  // passed over, since only the integer 1 matches.
  server_->send(kUpgraded)
      .await_frame()
      .send(ws_server_frame(1, R"({"method":"Page.loadEventFired","params":{}})"))
      .send(ws_server_frame(9, "hi"))
      .await_frame()  // the pong
      .send(ws_server_frame(10, "ignored pong"))
      .send(ws_server_frame(2, "binary ignored"))
      .send(ws_server_frame(1, R"({"id":1.0,"result":"not the reply"})"))
      .send(ws_server_frame(1, reply.substr(0, 10), false))
      .send(ws_server_frame(0, reply.substr(10)))
      .await_frame()
      .send(ws_server_frame(1, R"({"id":2,"result":{"a":1,)"))
      .send(ws_server_frame(1, R"("extra":true}})"))
      .await_frame()
      .send(ws_server_frame(1, R"({"id":3})"))
      .await_frame()
      .send(ws_server_frame(1, R"({"id":4,"error":{"code":-32601,"message":"x"}})"));
  auto client = connect();
  ASSERT_TRUE(client);
  auto first = call_once(*client, Json{{"k", 1}});
  ASSERT_TRUE(first) << first.error().message;
  // The reply was split after ten bytes, at {"id":1,"r, so neither part parses alone. The first
  // frame is marked unfinished and the second is a continuation with opcode 0.
  EXPECT_EQ(*first, Json::parse(R"({"v":"split"})"));
  // Two text frames joined.
  auto second = call_once(*client);
  ASSERT_TRUE(second) << second.error().message;
  // Unlike the first reply, both frames are marked as complete messages. The first does not parse
  // by itself, so the client keeps it and tries again with the next one added.
  EXPECT_EQ(*second, Json::parse(R"({"a":1,"extra":true})"));
  auto third = call_once(*client);
  ASSERT_TRUE(third);
  // A reply with neither result nor error counts as a success with a null value.
  EXPECT_TRUE(third->is_null());
  auto fourth = call_once(*client);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(failure_text(fourth), R"(CDP Foo.bar: {"code":-32601,"message":"x"})");

  auto frames = server_->frames();
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames[0].payload, R"({"id":1,"method":"Foo.bar","params":{"k":1}})");
  EXPECT_TRUE(frames[0].masked);
  // The ping's answer: exactly the six fixed bytes.
  EXPECT_EQ(frames[1].opcode, 0xA);
  EXPECT_EQ(frames[1].header, std::string("\x8A\x80", 2));
  EXPECT_EQ(frames[1].payload, "");
  // Index 2, because the pong took index 1. Without arguments the params are sent as an empty
  // object, not left out.
  EXPECT_EQ(frames[2].payload, R"({"id":2,"method":"Foo.bar","params":{}})");
}

TEST_F(CdpClientTest, HookCommandsTakeTheNextIds) {
  // Left open after the r, so that each send below can finish it with its own request number.
  const std::string paused = R"({"method":"Fetch.requestPaused","sessionId":"S","params":{"requestId":"r)";
  server_->send(kUpgraded)
      .await_frame()
      .send(ws_server_frame(1, paused + R"(1"}})"))
      .send(ws_server_frame(1, paused + R"(2"}})"))
      .await_frame()
      .await_frame()
      .send(ws_server_frame(1, R"({"id":1,"result":{}})"))
      .await_frame()
      .send(ws_server_frame(1, R"({"id":4,"result":{}})"));
  auto client = connect();
  ASSERT_TRUE(client);
  std::vector<std::string> seen;
  // The hook runs while a call waits for its reply, and the commands it returns are sent at once:
  // the server holds back reply 1 until both have arrived.
  client->event_hook = [&seen](const Json& message) {
    seen.push_back(message.dump());
    std::vector<agent::CdpCommand> out;
    if (message.contains("method"))
      out.push_back({"Fetch.continueRequest", Json{{"requestId", message["params"]["requestId"]}}, "S"});
    return out;
  };
  ASSERT_TRUE(call_once(*client));
  ASSERT_TRUE(call_once(*client));
  auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].dump(),
            R"({"id":2,"method":"Fetch.continueRequest","params":{"requestId":"r1"},"sessionId":"S"})");
  EXPECT_EQ(sent[2].dump(),
            R"({"id":3,"method":"Fetch.continueRequest","params":{"requestId":"r2"},"sessionId":"S"})");
  // The first call took id 1 and the hook's two commands 2 and 3, so the second call gets 4. The
  // server never answers 2 and 3, and neither call waits for that.
  EXPECT_EQ(sent[3]["id"], 4);
  EXPECT_EQ(client->next_id, 4);
  // Two events and two replies arrived, so the hook saw the events only.
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(CdpClientTest, CloseFrameLimitsAndDeadlines) {
  // The second byte, 127, announces an eight-byte length, which the loop appends from the highest
  // byte down. No payload follows, so the client has to refuse the frame from its header alone.
  std::string huge = "\x81\x7F";
  const std::uint64_t over = agent::kCdpFrameLimit + 1;
  for (int shift = 56; shift >= 0; shift -= 8) huge.push_back(static_cast<char>((over >> shift) & 0xFF));
  server_->send(kUpgraded).await_frame().send(huge).await_frame().pause(std::chrono::milliseconds(400));
  agent::CdpTimeouts quick;
  quick.frame_read = std::chrono::milliseconds(150);
  auto client = connect(quick);
  ASSERT_TRUE(client);
  EXPECT_EQ(failure_text(call_once(*client)), "CDP 帧过大");
  // The second call is sent, but the server then pauses for 400 ms, longer than the 150 ms allowed
  // for one frame.
  EXPECT_EQ(failure_text(call_once(*client)), "CDP 读超时（30s）");

  // Frames keep coming but no reply: the call's own deadline.
  auto chatty = fakes::FakeWsServer::start(runtime_.executor());
  chatty->send(kUpgraded).await_frame();
  // An event comes about every 50 ms for 400 ms in all, so no single read waits long. Only the
  // limit of 200 ms on the whole call can end it.
  for (int i = 0; i < 8; ++i)
    chatty->send(ws_server_frame(1, R"({"method":"E"})")).pause(std::chrono::milliseconds(50));
  agent::CdpTimeouts call_limit;
  call_limit.call = std::chrono::milliseconds(200);
  auto patient = open(chatty->url(), call_limit);
  ASSERT_TRUE(patient);
  EXPECT_EQ(failure_text(call_once(*patient)), "CDP Foo.bar 超时（60s 无响应）");

  auto closing = fakes::FakeWsServer::start(runtime_.executor());
  // Opcode 8 closes the connection; its two bytes 03 E8 are the status code 1000, normal closure.
  // The waiting call must fail at once and not run into its deadline.
  closing->send(kUpgraded).await_frame().send(ws_server_frame(8, std::string("\x03\xE8", 2)));
  auto closed = open(closing->url());
  ASSERT_TRUE(closed);
  EXPECT_EQ(failure_text(call_once(*closed)), "CDP 连接被关闭");
}

TEST_F(CdpClientTest, MaskedFramesAndAttach) {
  // A masked server frame is unmasked; the first page target is attached.
  const std::string body = R"({"id":1,"result":{"targetInfos":[{"type":"iframe","targetId":"F"},)"
                           R"({"type":"page","targetId":"P1"},{"type":"page","targetId":"P2"}]}})";
  std::string masked = "\x81";
  // The mask bit, and 126 to say that a two-byte length follows. That form fits because the body
  // has 132 bytes, written as 00 84.
  masked.push_back(static_cast<char>(0x80 | 126));
  masked.push_back(static_cast<char>(body.size() >> 8));
  masked.push_back(static_cast<char>(body.size() & 0xFF));
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  masked.append(key, 4);
  for (std::size_t i = 0; i < body.size(); ++i) masked.push_back(static_cast<char>(body[i] ^ key[i % 4]));
  server_->send(kUpgraded).await_frame().send(masked).await_frame().send(
      ws_server_frame(1, R"({"id":2,"result":{"sessionId":"SID"}})"));
  auto client = connect();
  ASSERT_TRUE(client);
  auto session = run(agent::attach_page_target(*client));
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(*session, "SID");
  auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dump(), R"({"id":1,"method":"Target.getTargets","params":{}})");
  // The iframe is skipped and the first page is taken, so P1 wins over P2.
  EXPECT_EQ(sent[1].dump(),
            R"({"id":2,"method":"Target.attachToTarget","params":{"targetId":"P1","flatten":true}})");

  for (const char* targets :
       {R"({"targetInfos":[{"type":"iframe","targetId":"F"}]})", R"({})",
        R"({"targetInfos":[{"type":"page","targetId":5},{"type":"page","targetId":"P"}]})"}) {
    auto server = fakes::FakeWsServer::start(runtime_.executor());
    server->send(kUpgraded).await_frame().send(
        ws_server_frame(1, std::string(R"({"id":1,"result":)") + targets + "}"));
    auto other = open(server->url());
    ASSERT_TRUE(other);
    EXPECT_EQ(failure_text(run(agent::attach_page_target(*other))), "无 page target") << targets;
  }
}

}  // namespace

namespace {

// A browser's messages built to hurt: a reply nested 100 000 levels and a message joined past the
// limit each fail their call with a text, and the next call on the same client gets its reply.
class OutsideInputCdp : public CdpClientTest {};

TEST_F(OutsideInputCdp, DeepReplyAndOversizedMessageAreRefusedAndTheNextCallWorks) {
  // The brackets are balanced, so this is valid JSON and only its depth can make the parser refuse
  // it.
  const std::string deep = R"({"id":1,"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // An unfinished string in two frames that together pass the limit.
  const std::string first = "\"" + std::string(agent::kCdpMessageLimit / 2, 'a');
  const std::string second(agent::kCdpMessageLimit / 2, 'a');
  // A call that fails still uses up its id. The deep reply ends call 1 and the oversized message
  // ends call 3, so the good replies carry 2 and 4.
  server_->send(kUpgraded)
      .await_frame()
      .send(ws_server_frame(1, deep))
      .await_frame()
      .send(ws_server_frame(1, R"({"id":2,"result":{"ok":1}})"))
      .await_frame()
      .send(ws_server_frame(1, first, false))
      .send(ws_server_frame(0, second))
      .await_frame()
      .send(ws_server_frame(1, R"({"id":4,"result":{"ok":2}})"));
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(failure_text(call_once(*client)),
            "CDP 消息无法读取：recursion limit exceeded at line 1 column 144");
  auto good = call_once(*client);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->dump(), R"({"ok":1})");
  EXPECT_EQ(failure_text(call_once(*client)), agent::kCdpMessageTooLargeText);
  // This works only if the refused message was dropped whole: any of its text left in the buffer
  // would be joined to this reply and spoil it.
  auto again = call_once(*client);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->dump(), R"({"ok":2})");
}

}  // namespace
