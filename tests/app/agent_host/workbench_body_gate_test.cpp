// Bodies the workbench server reads and the room it keeps: a body only on a route that takes one,
// refused on its head elsewhere; unproven bodies under a short deadline and a minimum rate; past
// the connection cap, slow or silent connections without the token make room for those with it.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "workbench_rig.hpp"

namespace workbench_test {
namespace {

class WorkbenchBodyGate : public WorkbenchRig {
 protected:
  // Writes `head` and reads the server's answer up to the end of its head.
  static std::string head_answer(asio::ip::tcp::socket& socket, const std::string& head) {
    asio::write(socket, asio::buffer(head));
    asio::streambuf got;
    boost::system::error_code ec;
    asio::read_until(socket, got, "\r\n\r\n", ec);
    return {asio::buffers_begin(got.data()), asio::buffers_end(got.data())};
  }
};

// A head that announces 95 MiB and sends none of it: the old server waited for (and held) the
// whole body before answering 405 to a POST of a page; now every route that reads no body answers
// on the head, and nothing reaches the application.
TEST_F(WorkbenchBodyGate, ABodyOnARouteThatTakesNoneIsRefusedOnItsHead) {
  write_file(ui_dir() / "index.html", "<html>");
  const std::string length = "Content-Length: 99614720\r\n";
  const std::string foreign = "Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n";
  const std::pair<std::string, std::string_view> cases[] = {
      {"POST / HTTP/1.1\r\n" + foreign + length + "\r\n", "HTTP/1.1 405 "},
      {"POST /zel.png HTTP/1.1\r\n" + foreign + length + "\r\n", "HTTP/1.1 405 "},
      {"POST /index.html HTTP/1.1\r\n" + foreign + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 405 "},
      {"PUT /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n" + length + "\r\n",
       "HTTP/1.1 405 "},
      {"POST /nowhere HTTP/1.1\r\n" + foreign + length + "\r\n", "HTTP/1.1 404 "},
      {"GET / HTTP/1.1\r\n" + foreign + length + "\r\n", "HTTP/1.1 413 "},
      {"GET /api/subscribe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n" + length + "\r\n",
       "HTTP/1.1 413 "},
  };
  asio::io_context io;
  for (const auto& [head, status] : cases) {
    SCOPED_TRACE(head);
    auto socket = connect(io);
    asio::write(socket, asio::buffer(head));
    const std::string answer = read_to_close(socket);
    EXPECT_TRUE(answer.starts_with(status)) << answer;
  }
  EXPECT_TRUE(backend->requests.empty());
  // A page without a body is served as before.
  EXPECT_EQ(http("GET", "/").status, 200u);
}

// A server without a token reads the bodies of every local caller: uploads that trickle hold every
// slot, yet a new request still gets in (the oldest trickler made room; the old server closed the
// newcomer at once), and a body that stalls is cut at its deadline or for its rate.
TEST_F(WorkbenchBodyGate, TricklingUploadsWithoutTheTokenMakeRoomAndAreCut) {
  constexpr std::size_t kCap = 4;
  start({.token = "", .max_connections = kCap});
  const std::string upload =
      "POST /api/att/upload?name=a.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Content-Length: 1000000\r\n\r\n";
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> tricklers;
  for (std::size_t i = 0; i < kCap; ++i) {
    tricklers.push_back(connect(io));
    ASSERT_TRUE(head_answer(tricklers.back(), upload).starts_with("HTTP/1.1 100 Continue\r\n"));
    asio::write(tricklers.back(), asio::buffer(std::string_view("x")));
  }
  auto newcomer = connect(io);
  asio::write(newcomer,
              asio::buffer(std::string_view("POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
                                            "Connection: close\r\n\r\n{}")));
  EXPECT_TRUE(read_to_close(newcomer).starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(read_to_close(tricklers.front()), "") << "the oldest trickler made room";
  tricklers.clear();

  // Stalled bodies end without an answer: past the untrusted deadline, or below the rate once the
  // first second has gone.
  for (const auto timeout : {std::chrono::steady_clock::duration(std::chrono::milliseconds(300)),
                             std::chrono::steady_clock::duration(app::agent_host::kUntrustedBodyTimeout)}) {
    start({.token = "", .untrusted_body_timeout = timeout});
    auto stalled = connect(io);
    ASSERT_TRUE(head_answer(stalled, upload).starts_with("HTTP/1.1 100 Continue\r\n"));
    asio::write(stalled, asio::buffer(std::string(100, 'x')));
    EXPECT_EQ(read_to_close(stalled), "");
  }
  EXPECT_TRUE(backend->requests.empty());
}

// With a token, connections without it that hold the server (answers they never read) make room
// for a request with the token, and a long-lived request with the token (an event stream) is
// never the one closed.
TEST_F(WorkbenchBodyGate, ARequestWithTheTokenAlwaysFindsRoom) {
  constexpr std::size_t kCap = 3;
  start({.max_connections = kCap});
  write_file(ui_dir() / "js/big.js", std::string(std::size_t{8} << 20, 'j'));
  asio::io_context io;
  auto subscriber = connect(io);
  ASSERT_TRUE(
      head_answer(subscriber,
                  "GET /api/subscribe HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n\r\n")
          .starts_with("HTTP/1.1 200 "));
  std::vector<asio::ip::tcp::socket> hogs;
  for (std::size_t i = 1; i < kCap; ++i) {
    hogs.push_back(connect(io, 4096));
    ASSERT_TRUE(head_answer(hogs.back(), "GET /js/big.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    .starts_with("HTTP/1.1 200 "));  // and never read further
  }
  const std::string api =
      "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  for (std::size_t i = 0; i < kCap; ++i) {
    auto user = connect(io);
    asio::write(user, asio::buffer(api));
    EXPECT_TRUE(read_to_close(user).starts_with("HTTP/1.1 200 ")) << i;
  }
  // The event stream is still open: an event published now reaches it.
  backend->publish("s", 1, "still-here");
  asio::streambuf got;
  asio::read_until(subscriber, got, "still-here");
}

}  // namespace
}  // namespace workbench_test
