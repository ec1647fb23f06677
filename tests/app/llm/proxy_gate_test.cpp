// A proxy judges each request on its head: without the token a request is answered (and counted)
// from its head alone and its body is never read, no GET route reads a body, and uploads without
// the token, however many and however slow, leave room for the requests that carry it.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "app/llm/proxy_server.hpp"
#include "proxy_rig.hpp"

namespace proxy_gate_test {

using boost::asio::ip::tcp;
using proxy_test::Json;

constexpr std::size_t kAnnounced = std::size_t{4} << 20;

class ProxyGate : public proxy_test::ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    const auto answer = start({{"listen", "127.0.0.1:0"}});
    ASSERT_TRUE(answer.ok) << answer.error;
    listen = answer.value["listen"].get<std::string>();
    port = static_cast<std::uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
    provider->script(fakes::ProviderScript::answer(fakes::chat_completion_json("pong")));
  }

  tcp::socket connect_raw() {
    tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    return socket;
  }

  // A request head to `path` on this proxy, with `more` header lines before its end.
  std::string head(const std::string& method, const std::string& path, const std::string& more) const {
    return method + " " + path + " HTTP/1.1\r\nHost: " + listen + "\r\n" + more + "\r\n";
  }

  // One answer read off `socket`: its head and as much body as it announces.
  static std::string read_answer(tcp::socket& socket) {
    std::string got;
    boost::system::error_code ec;
    const std::size_t head_end =
        boost::asio::read_until(socket, boost::asio::dynamic_buffer(got), "\r\n\r\n", ec);
    if (ec) return got;
    std::string lower = got.substr(0, head_end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 18));
    if (got.size() < head_end + length) {
      boost::asio::read(socket, boost::asio::dynamic_buffer(got),
                        boost::asio::transfer_exactly(head_end + length - got.size()), ec);
    }
    return got;
  }

  // The proxy's chat route as the user's own program calls it, with the token.
  unsigned user_request() { return http("POST", "http://" + listen + "/v1/chat/completions", "{}").status; }

  boost::asio::io_context io;
  std::string listen;
  std::uint16_t port = 0;
};

// Each head is sent alone, none of the body it announces after it: the answer comes all the same
// (the old server waited for the body, and held 4 MiB of it before it answered 401).
TEST_F(ProxyGate, ARequestWithoutTheTokenIsAnsweredOnItsHeadItsBodyNeverRead) {
  const std::string announced = "Content-Length: " + std::to_string(kAnnounced) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string token = "Authorization: Bearer kz-dummy-entry\r\n";
  const std::string auth_error = R"({"error":{"message":"invalid local token","type":"auth_error"}})";
  const std::string too_large = R"({"error":{"message":"request too large","type":"invalid_request"}})";
  struct Case {
    std::string head;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {head("POST", "/v1/chat/completions", announced), "HTTP/1.1 401 ", auth_error},
      {head("POST", "/chat/completions", "Authorization: Bearer wrong\r\n" + chunked), "HTTP/1.1 401 ",
       auth_error},
      {head("POST", "/v1/chat/completions", "Authorization: Bearer  kz-dummy-entry\r\n" + announced),
       "HTTP/1.1 401 ", auth_error},
      {head("GET", "/v1/models", "Authorization: Bearer wrong\r\n" + announced), "HTTP/1.1 401 ",
       "invalid local token"},
      // No GET route reads a body, with the token or without.
      {head("GET", "/healthz", announced), "HTTP/1.1 413 ", too_large},
      {head("GET", "/v1/models", token + announced), "HTTP/1.1 413 ", too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto socket = connect_raw();
    boost::asio::write(socket, boost::asio::buffer(c.head));
    const std::string answer = read_answer(socket);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
  }
  // Counted and logged as the routes count a refused token; a chat request under the length it
  // announced (the body a chunked one never sent counts 0).
  const Json d = detail();
  EXPECT_EQ(d["requests"], 4);
  EXPECT_EQ(d["authFails"], 4);
  EXPECT_EQ(d["bytesIn"], 0);
  ASSERT_EQ(d["recent"].size(), 4u);
  const std::pair<const char*, std::size_t> logged[] = {{"/v1/chat/completions", kAnnounced},
                                                        {"/v1/chat/completions", 0},
                                                        {"/v1/chat/completions", kAnnounced},
                                                        {"/v1/models", 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d["recent"][i]["path"], logged[i].first) << i;
    EXPECT_EQ(d["recent"][i]["bytesIn"], logged[i].second) << i;
    EXPECT_EQ(d["recent"][i]["status"], 401) << i;
  }
  EXPECT_EQ(user_request(), 200u);
}

// More uploads without the token than the proxy keeps connections, each announcing 4 MiB, some
// trickling their body: every one is answered 401 at once, and all the user's requests with the
// token are answered (the old server read every such body and, past its connection cap, closed
// the user's connections: 0 of 20 answered).
TEST_F(ProxyGate, UploadsWithoutTheTokenLeaveTheTokensRequestsAnswered) {
  struct Case {
    const char* name;
    std::size_t uploads;
    std::string after_head;  // what each upload sends of its body
  };
  const Case cases[] = {
      {"trickling uploads", app::llm::kMaxProxyConnections + 4, "{"},
      {"large bodies not sent yet", app::llm::kMaxProxyConnections - 6, ""},
  };
  std::size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string upload =
        head("POST", "/v1/chat/completions", "Content-Length: " + std::to_string(kAnnounced) + "\r\n") +
        c.after_head;
    std::vector<tcp::socket> uploads;
    for (std::size_t i = 0; i < c.uploads; ++i) {
      uploads.push_back(connect_raw());
      boost::asio::write(uploads.back(), boost::asio::buffer(upload));
      ASSERT_TRUE(read_answer(uploads.back()).starts_with("HTTP/1.1 401 ")) << i;
    }
    refused += c.uploads;
    // The uploads are still open, or were closed to make room.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(user_request(), 200u) << i;
  }
  const Json d = detail();
  EXPECT_EQ(d["authFails"], refused);
  EXPECT_EQ(d["success"], 40);
  EXPECT_EQ(d["bytesIn"], 40 * 2);
}

}  // namespace proxy_gate_test
