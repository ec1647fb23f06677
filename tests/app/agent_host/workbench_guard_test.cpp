// What another page on 127.0.0.1 or another local process can get from the workbench server: the
// token's cookie, requests admitted by it, bodies read before the gate, connections held open and
// event streams nobody reads.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "workbench_rig.hpp"

namespace workbench_test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
namespace tcp_ns = asio::ip;

constexpr std::string_view kCookie = "zelt=tok; Path=/; HttpOnly; SameSite=Strict";

class WorkbenchGateCookie : public WorkbenchRig {};

// The attack: load the index page without the token to be handed the cookie, then send it with a
// request of one's own (hooks_save with a process hook, a turn on /api/stream). The page hands
// the cookie only to an address holding the token, HttpOnly so that no script reads it; a request
// admitted by the cookie or a Referer must come from the server's own page, the application's, or
// carry no Origin. The bearer header, which no other page can set, stands alone.
TEST_F(WorkbenchGateCookie, OnlyTheTokenGetsTheCookieAndOnlyOwnPagesMayUseIt) {
  write_file(ui_dir() / "index.html", "<html>");
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::pair<std::string, std::string_view> index_cases[] = {
      {"/", ""},
      {"/index.html", ""},
      {"/?t=", ""},
      {"/?t=wrong", ""},
      {"/?t=to", ""},
      {"/?t=tokk", ""},
      {"/?x=tok", ""},
      {"/?t=to%6B", ""},
      {"/?tt=tok", ""},
      {"/?t=tok", kCookie},
      {"/index.html?t=tok", kCookie},
      {"/?a=1&t=tok", kCookie},
  };
  for (const auto& [target, cookie] : index_cases) {
    SCOPED_TRACE(target);
    const Reply index = http("GET", target, {{"Host", host}});
    EXPECT_EQ(index.status, 200u);
    EXPECT_TRUE(index.body.starts_with("<html>"));
    EXPECT_EQ(index.header("set-cookie"), cookie);
  }

  const std::string own = "http://" + host;
  const std::string other_port = "http://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
  const std::string hook = R"({"cmd":"hooks_save","hooks":[{"event":"pre_tool","command":"touch /tmp/x"}]})";
  const std::pair<Headers, unsigned> api_cases[] = {
      {{{"Cookie", "zelt=tok"}}, 200},
      {{{"Cookie", "zelt=tok"}, {"Origin", own}}, 200},
      {{{"Cookie", "zelt=tok"}, {"Origin", "http://localhost:" + std::to_string(port)}}, 200},
      {{{"Cookie", "zelt=tok"}, {"Origin", "quorvel://localhost"}}, 200},
      {{{"Cookie", "zelt=tok"}, {"Origin", other_port}}, 403},
      {{{"Cookie", "zelt=tok"}, {"Origin", "https://example.com"}}, 403},
      {{{"Cookie", "zelt=tok"}, {"Origin", "null"}}, 403},
      {{{"Cookie", "zelt=wrong"}, {"Origin", own}}, 403},
      {{{"Referer", own + "/?t=tok"}, {"Origin", own}}, 200},
      {{{"Referer", own + "/?t=tok"}, {"Origin", other_port}}, 403},
      {{{"Authorization", "Bearer tok"}, {"Origin", other_port}}, 200},
      {{{"Authorization", "Bearer tok"}, {"Origin", "https://example.com"}}, 200},
  };
  std::size_t admitted = 0;
  for (const auto& [headers, status] : api_cases) {
    SCOPED_TRACE(headers.front().second + (headers.size() > 1 ? " from " + headers.back().second : ""));
    EXPECT_EQ(http("POST", "/api", headers, hook).status, status);
    admitted += status == 200 ? 1 : 0;
  }
  EXPECT_EQ(backend->requests.size(), admitted) << "a refused request never reaches the dispatcher";

  // Every API route keeps the cookie of a foreign page out.
  const Headers foreign = {{"Cookie", "zelt=tok"}, {"Origin", other_port}};
  EXPECT_EQ(http("POST", "/api/stream", foreign, R"({"session_id":"s","text":"run"})").status, 403u);
  EXPECT_EQ(http("GET", "/api/subscribe", foreign).status, 403u);
  EXPECT_EQ(http("GET", "/api/attachment?session_id=s&path=p", foreign).status, 403u);
  EXPECT_EQ(http("POST", "/api/att/upload?name=a.txt", foreign, "x").status, 403u);
  std::lock_guard lock(backend->seen_lock);
  EXPECT_TRUE(backend->sends.empty());
}

class WorkbenchRoutesLimits : public WorkbenchRig {};

// A request head that announces a body of 95 MiB and no body behind it: a request the gate refuses
// is answered (and the connection closed) on its head alone, so the server has read none of the
// body; the old server read the whole body before any route looked at the token. With the token
// the server waits for the body, "100 Continue" first when asked.
TEST_F(WorkbenchRoutesLimits, ARefusedUploadIsAnsweredBeforeItsBodyIsSent) {
  const std::string length = "Content-Length: 99614720\r\n";
  const std::string api_host = "Host: 127.0.0.1\r\n";
  const std::string cases[] = {
      "POST /api/att/upload?name=a.bin HTTP/1.1\r\n" + api_host + length + "\r\n",
      "POST /api/att/upload?name=a.bin HTTP/1.1\r\n" + api_host + "Expect: 100-continue\r\n" + length +
          "\r\n",
      "POST /api HTTP/1.1\r\n" + api_host + "Authorization: Bearer nope\r\n" + length + "\r\n",
      "POST /api/stream HTTP/1.1\r\n" + api_host + "Cookie: zelt=tok\r\nOrigin: http://127.0.0.1:1\r\n" +
          length + "\r\n",
      "POST /api HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer tok\r\n" + length + "\r\n",
      "POST /api/att/upload HTTP/1.1\r\n" + api_host + "Transfer-Encoding: chunked\r\n\r\n",
      // Over the body limit as well: the gate still answers first.
      "POST /api/att/upload HTTP/1.1\r\n" + api_host + "Content-Length: 200000000\r\n\r\n",
  };
  asio::io_context io;
  for (const std::string& head : cases) {
    SCOPED_TRACE(head);
    auto socket = connect(io);
    asio::write(socket, asio::buffer(head));
    const std::string answer = read_to_close(socket);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  }
  EXPECT_TRUE(backend->requests.empty());

  // With the token the same head is asked for its body.
  auto socket = connect(io);
  asio::write(socket,
              asio::buffer("POST /api/att/upload?name=a.bin HTTP/1.1\r\n" + api_host +
                           "Authorization: Bearer tok\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
                           "Connection: close\r\n\r\n"));
  asio::streambuf got;
  asio::read_until(socket, got, "\r\n\r\n");
  EXPECT_TRUE(std::string(asio::buffers_begin(got.data()), asio::buffers_end(got.data()))
                  .starts_with("HTTP/1.1 100 Continue\r\n"));
  got.consume(got.size());
  asio::write(socket, asio::buffer(std::string_view("abc")));
  EXPECT_NE(read_to_close(socket).find("\"bytes\":3"), std::string::npos);
}

// Idle connections cannot lock the server up: past the cap a new connection takes the place of the
// longest-idle one. Without the cap (the old server) every one was held.
TEST_F(WorkbenchRoutesLimits, IdleConnectionsPastTheCapMakeRoom) {
  write_file(ui_dir() / "index.html", "<html>");
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::size_t cap = app::agent_host::kMaxWorkbenchConnections;
  asio::io_context io;
  for (const std::size_t limit : {std::size_t{0}, cap}) {
    SCOPED_TRACE(limit);
    start({.max_connections = limit});
    std::vector<tcp_ns::tcp::socket> idle;
    for (std::size_t i = 0; i <= cap; ++i) idle.push_back(connect(io));
    // A request on the newest is served in either case.
    asio::write(idle.back(), asio::buffer(get));
    EXPECT_TRUE(read_to_close(idle.back()).starts_with("HTTP/1.1 200 "));
    boost::system::error_code ignored;  // the server may have closed it already
    asio::write(idle.front(), asio::buffer(get), ignored);
    const std::string oldest = read_to_close(idle.front());
    if (limit == 0) {
      EXPECT_TRUE(oldest.starts_with("HTTP/1.1 200 ")) << "held: " << oldest;
    } else {
      EXPECT_EQ(oldest, "") << "the oldest idle connection made room";
    }
  }
}

// A subscriber that never reads its event stream: once what the server writes no longer fits the
// socket buffers, the write waits; after the write time-out the connection is dropped, so it
// no longer holds the server (a graceful stop waits for open streams) nor the queued events.
TEST_F(WorkbenchRoutesLimits, ASubscriberThatNeverReadsIsDropped) {
  start({.write_timeout = std::chrono::milliseconds(200)});
  asio::io_context io;
  auto socket = connect(io, 4096);
  asio::write(socket,
              asio::buffer(std::string_view(
                  "GET /api/subscribe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n\r\n")));
  asio::streambuf head;
  asio::read_until(socket, head, "\r\n\r\n");  // subscribed; nothing more is read until the end
  const std::string mebibyte(std::size_t{1} << 20, 'x');
  constexpr int kMessages = 64;
  for (int i = 1; i <= kMessages; ++i) backend->publish("s", static_cast<std::uint64_t>(i), mebibyte);
  backend->close_bus();  // the stream would end once everything is written
  server->stop();
  served.get();  // returns only once the subscriber's connection is gone
  server.reset();
  const std::string rest = read_to_close(socket);
  EXPECT_LT(head.size() + rest.size(), std::size_t{kMessages} << 20);
  EXPECT_FALSE(rest.ends_with("\r\n0\r\n\r\n")) << "the stream was cut, not written out";
}

}  // namespace
}  // namespace workbench_test
