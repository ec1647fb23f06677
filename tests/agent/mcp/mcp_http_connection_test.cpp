// MCP connections over streamable HTTP: the handshake, the session id and the negotiated version on
// later requests, the standing event stream and its resumption, the recovery of an expired session,
// the DELETE at close; against the scripted fake and against server-everything in its HTTP mode.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/mcp/http_connection.hpp"
#include "base/async.hpp"
#include "base/process.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "mcp_rig.hpp"

namespace {

namespace asio = boost::asio;
using namespace agent::mcp;
using base::Json;
using mcp_test::run;
using Session = std::shared_ptr<McpSession>;
using namespace std::chrono_literals;

// Runs whole MCP connections over HTTP, from the handshake through tool calls to the close, and
// judges them largely by the requests that the fake server recorded. connect() goes through the
// retrying entry point and yields the session used for everything after it. The standing GET and
// the closing DELETE are not tied to a call the test waits for, so eventually() polls for them.
// The fake numbers its sessions, so "s-1" is the first handshake's and "s-2" the one made by a
// recovery. The last test repeats the basic path against a Node server started as a child process.
class McpHttpConnection : public ::testing::Test {
 protected:
  base::Runtime rt;
  fakes::FakeMcpHttpServer server{rt.executor()};
  std::shared_ptr<net::HttpClient> client = std::make_shared<net::HttpClient>(rt.executor());

  McpResult<Session> connect(HeaderMap headers = {}, Duration timeout = 10s) {
    HttpConnectOptions options;
    // A short base delay keeps the retries from slowing the tests down.
    options.retry_base = 20ms;
    return run(rt, connect_http_with_retry(timeout, client, server.url(), std::move(headers), options));
  }
  // Sleeps on the test's own thread between checks, so the awaited traffic has to make progress on
  // the runtime's thread meanwhile.
  template <class Pred>
  bool eventually(Pred pred, Duration limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, for a condition that came true during the final sleep.
    return pred();
  }
};

TEST_F(McpHttpConnection, HandshakeSessionToolsAndClose) {
  HeaderMap headers;
  headers.set("Authorization", "Bearer configured");
  auto session = connect(headers);
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  auto tools = run(rt, (*session)->list_tools_paged());
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 1u);
  auto echo = run(rt, (*session)->call_tool("echo", Json{{"message", "hi"}}));
  ASSERT_TRUE(echo) << mcp_error_display(echo.error());
  EXPECT_EQ(call_result_text(*echo), "Echo: hi");
  run(rt, (*session)->close());
  // The DELETE may be recorded only after close() has returned, and the counts below need it to be
  // there.
  ASSERT_TRUE(eventually([&] { return !server.requests_of("DELETE").empty(); }));

  std::vector<std::string> methods;
  for (const auto& r : server.requests_of("POST")) methods.push_back(r.rpc_method);
  // The discover probe goes first; the fake refuses it, and the classic initialize takes over on
  // the same connection attempt.
  EXPECT_EQ(methods, (std::vector<std::string>{"server/discover", "initialize", "notifications/initialized",
                                               "tools/list", "tools/call"}));
  const auto posts = server.requests_of("POST");
  // posts[1] is initialize: the session id and the version come from its answer, so it cannot
  // carry them yet. The loop starts at 2, the first request sent after that answer.
  EXPECT_FALSE(posts[1].headers.find("mcp-session-id"));
  EXPECT_FALSE(posts[1].headers.find("mcp-protocol-version"));
  for (std::size_t i = 2; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].headers.find("mcp-session-id"), "s-1");
    EXPECT_EQ(posts[i].headers.find("mcp-protocol-version"), "2025-11-25");
  }
  // The configured header has to be on the GET and the DELETE too, not just on the POSTs.
  for (const auto& r : server.requests()) EXPECT_EQ(r.headers.find("authorization"), "Bearer configured");
  // One GET (405: no standing stream), one DELETE of the session.
  EXPECT_EQ(server.requests_of("GET").size(), 1u);
  ASSERT_EQ(server.requests_of("DELETE").size(), 1u);
  EXPECT_EQ(server.requests_of("DELETE")[0].headers.find("mcp-session-id"), "s-1");
}

TEST_F(McpHttpConnection, StandingStreamDeliversAndResumesWithLastEventId) {
  server.queue_stream(
      {"id: e1\ndata:\n\n",
       "id: e2\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n"});
  // This stream ends without an event id, so the GET after it must still resume from "e2".
  server.queue_stream({": still here\n\n"});
  auto session = connect();
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  auto rx = (*session)->subscribe_notifications();
  // At least three, since the client may already have tried again by the time the check runs.
  ASSERT_TRUE(eventually([&] { return server.requests_of("GET").size() >= 3; }));
  const auto gets = server.requests_of("GET");
  EXPECT_FALSE(gets[0].headers.find("last-event-id"));
  // The stream carried e1 and then e2; the id of the last event is the one sent back.
  EXPECT_EQ(gets[1].headers.find("last-event-id"), "e2");
  EXPECT_EQ(gets[2].headers.find("last-event-id"), "e2");
  run(rt, (*session)->close());
  (void)rx;
}

// Connects and subscribes on the runtime's thread, then lets the stream carry a notification.
asio::awaitable<std::pair<McpResult<Session>, std::optional<NotificationReceiver>>> connect_http_subscribed(
    fakes::FakeMcpHttpServer& server, std::shared_ptr<net::HttpClient> client) {
  HttpConnectOptions options;
  options.retry_base = 20ms;
  // The first stream brings no message, only an id and a retry time of 300 ms, which leaves room
  // to subscribe before the client asks again.
  server.queue_stream({"retry: 300\nid: n1\ndata:\n\n"});
  auto s = co_await connect_http_with_retry(10s, std::move(client), server.url(), {}, options);
  std::optional<NotificationReceiver> rx;
  // The receiver exists only if the connection succeeded, so callers must check the first member
  // before using the second.
  if (s) rx.emplace((*s)->subscribe_notifications());
  // Queued only after subscribing; if both streams were queued at the start, the notification
  // could pass before anyone listens.
  server.queue_stream(
      {"id: n2\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n"});
  co_return std::pair{std::move(s), std::move(rx)};
}

TEST_F(McpHttpConnection, ServerNotificationOnTheStandingStreamReachesSubscribers) {
  auto connected = run(rt, connect_http_subscribed(server, client));
  ASSERT_TRUE(connected.first);
  auto note = run(rt, base::with_timeout(connected.second->next(), 90s));
  // Two layers to check: the one added by with_timeout() and the one returned by next() itself.
  ASSERT_TRUE(note && *note);
  EXPECT_EQ((**note)["method"], "notifications/tools/list_changed");
  run(rt, (*connected.first)->close());
}

TEST_F(McpHttpConnection, ExpiredSessionIsRecoveredOnce) {
  auto session = connect();
  ASSERT_TRUE(session);
  // From here on the fake no longer knows "s-1", so the next request that carries it fails as
  // expired.
  server.expire_session("s-1");
  auto tools = run(rt, (*session)->list_tools_paged());
  ASSERT_TRUE(tools) << mcp_error_display(tools.error());
  std::vector<std::string> methods;
  for (const auto& r : server.requests_of("POST")) methods.push_back(r.rpc_method);
  // The recovery repeats initialize and its notification, without a new discover probe, and then
  // sends the failed tools/list again; the caller sees only the final success.
  EXPECT_EQ(methods, (std::vector<std::string>{"server/discover", "initialize", "notifications/initialized",
                                               "tools/list", "initialize", "notifications/initialized",
                                               "tools/list"}));
  EXPECT_EQ(server.requests_of("POST").back().headers.find("mcp-session-id"), "s-2");

  // A second expiry whose recovery fails reaches the caller with the session text.
  server.expire_session("s-2");
  // The new handshake fails with 500, but the caller is told about the lost session, not about
  // "down".
  server.script("initialize", net::HttpResponse::text(500, "down"));
  auto failed = run(rt, (*session)->list_tools_paged());
  ASSERT_FALSE(failed);
  EXPECT_EQ(mcp_error_display(failed.error()), "HTTP 错误（会话已失效：HTTP 404，自动重建未成功，请重连）");
  run(rt, (*session)->close());
}

TEST_F(McpHttpConnection, HandshakeFailures) {
  // 404 at the endpoint on both attempts: the wrong-endpoint text.
  server.script("server/discover", net::HttpResponse::text(500, "x"));
  // The two attempts fail differently, and the text shown is that of initialize, not the probe's
  // 500.
  server.script("initialize", net::HttpResponse::text(404, "Not Found"));
  auto wrong = connect();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(mcp_error_display(wrong.error()),
            "HTTP 错误（HTTP 404：Not Found——该地址不接受 Streamable HTTP 请求，请改用服务器的 /mcp 端点）");

  // 401 is not retried.
  server.require_bearer("t", "Bearer resource_metadata=\"x\"");
  // Requests of the first part are already recorded, so only the difference counts. It must be 1:
  // the 401 to the probe ends the attempt, with neither an initialize nor a retry after it.
  const auto before = server.requests().size();
  auto login = connect();
  ASSERT_FALSE(login);
  EXPECT_EQ(mcp_error_display(login.error()), "需要登录：服务端要求鉴权：Bearer resource_metadata=\"x\"");
  EXPECT_EQ(server.requests().size() - before, 1u);
}

TEST_F(McpHttpConnection, SilentServerTimesOut) {
  base::Runtime& runtime = rt;
  // A listener that accepts and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the system choose one; getsockname() reads
  // it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // accept() is not needed: the kernel completes connections into the backlog, so the client
  // connects, sends its request and then waits in vain.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/mcp";
  const auto start = std::chrono::steady_clock::now();
  // Calls the single attempt directly, so no retries are added to the measured time.
  auto got = run(runtime, open_http_connection(700ms, client, url, {}, false));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(mcp_error_display(got.error()), "响应超时");
  // Shows that the time limit ran out, rather than the connection failing early for some other
  // reason.
  EXPECT_GE(took, 700ms);
}

// ---------------------------------------------------------------------------------------------
// server-everything in its streamable HTTP mode.

std::uint16_t free_port() {
  // Binds to port 0 to have the system pick a free port, reads its number and closes the socket
  // again so that the child process can bind it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel stores the port in network byte order.
  return ntohs(addr.sin_port);
}

TEST(McpHttpEverything, ClassicHandshakeToolsAndEcho) {
  TV_REQUIRE_MCP_FIXTURES();
  base::Runtime rt;
  const std::uint16_t port = free_port();
  base::SpawnOptions options;
  options.argv = {
      TV_NODE_PROGRAM,
      (mcp_test::fixtures_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js")
          .string(),
      "streamableHttp"};
  // The child takes its port from this variable, which must match the one in the URL below.
  options.env = {{"PORT", std::to_string(port)}};
  auto child = base::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto client = std::make_shared<net::HttpClient>(rt.executor());

  // Wait for the listener.
  McpResult<Session> session = std::unexpected(McpError::timeout());
  // While the child is still starting, connecting fails with an HTTP error and is tried again
  // after 200 ms, at most 100 times, so the pauses alone add up to 20 s. Any other error ends the
  // loop at once and is reported by the assertion after it.
  for (int i = 0; i < 100; ++i) {
    session = run(rt, connect_http_with_retry(20s, client, url, {}));
    if (session || session.error().kind != McpErrorKind::Http) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(session) << mcp_error_display(session.error());
  auto tools = run(rt, (*session)->list_tools_paged());
  ASSERT_TRUE(tools) << mcp_error_display(tools.error());
  // The server may offer further tools, so the test looks for this one by name instead of
  // comparing the list.
  bool has_echo = false;
  for (const auto& t : *tools) has_echo = has_echo || t.name == "echo";
  EXPECT_TRUE(has_echo);
  auto echo = run(rt, (*session)->call_tool("echo", Json{{"message", "hello over http"}}));
  ASSERT_TRUE(echo) << mcp_error_display(echo.error());
  EXPECT_EQ(call_result_text(*echo), "Echo: hello over http");
  run(rt, (*session)->close());
}

}  // namespace
