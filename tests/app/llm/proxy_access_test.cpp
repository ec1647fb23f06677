// Who may talk to a local proxy: the Host and Origin screens, the token behind them, and silent
// connections that must not lock out the clients that speak.
#include "app/llm/proxy_access.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <vector>

#include "proxy_rig.hpp"

namespace proxy_access_test {

using proxy_test::Answer;
using proxy_test::Json;
using tcp = boost::asio::ip::tcp;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(ProxyAccess, HostAndOriginSpellings) {
  const net::SocketAddress loopback{"127.0.0.1", 18081, false};
  const net::SocketAddress open{"0.0.0.0", 18081, false};
  struct HostCase {
    const char* host;
    bool on_loopback;
    bool beyond_loopback;
  };
  const HostCase hosts[] = {
      {"127.0.0.1:18081", true, true},
      {"localhost:18081", true, true},
      {"LocalHost:18081", true, true},
      {"[::1]:18081", true, true},
      {"::1:18081", false, false},
      {"127.0.0.1", false, false},
      {"127.0.0.1:18082", false, false},
      {"127.0.0.1:018081", false, false},
      {"evil.test:18081", false, false},
      {"localhost.:18081", false, false},
      {"192.168.1.5:18081", false, true},
      {"[fe80::1]:18081", false, true},
      {"", false, false},
      {":18081", false, false},
      {"localhost:", false, false},
  };
  for (const HostCase& c : hosts) {
    EXPECT_EQ(app::llm::proxy_host_allowed(c.host, loopback), c.on_loopback) << c.host;
    EXPECT_EQ(app::llm::proxy_host_allowed(c.host, open), c.beyond_loopback) << c.host;
  }
  const std::vector<std::string> listed = {"https://Tools.Example/", "http://lan.test:8080"};
  struct OriginCase {
    const char* origin;
    bool allowed;
  };
  const OriginCase origins[] = {
      {"http://localhost:3000", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:5173", true},
      {"https://tools.example", true},
      {"HTTP://LAN.TEST:8080", true},
      {"http://lan.test", false},
      {"null", false},
      {"file://", false},
      {"http://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://localhost@evil.example", false},
      {"ws://localhost:3000", false},
      {"http://127.0.0.2:3000", false},
      {"", false},
  };
  for (const OriginCase& c : origins) {
    EXPECT_EQ(app::llm::proxy_origin_allowed(c.origin, listed), c.allowed) << c.origin;
  }
}

class ProxyAccessTest : public proxy_test::ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    std::ofstream(core->dir.path() / "llm_proxy_settings.json")
        << R"({"allowedOrigins":["https://tools.example"]})";
    const Answer answer = start({{"listen", "127.0.0.1:0"}});
    ASSERT_TRUE(answer.ok) << answer.error;
    const std::string listen = answer.value["listen"].get<std::string>();
    port = static_cast<std::uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
  }

  tcp::socket connect_raw() {
    tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    return socket;
  }

  // The whole answer to `request` sent on a connection of its own.
  std::string exchange(const std::string& request) {
    tcp::socket socket = connect_raw();
    boost::asio::write(socket, boost::asio::buffer(request));
    return read_to_end(socket);
  }

  static std::string read_to_end(tcp::socket& socket) {
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(out), ec);
    return out;
  }

  std::string at(std::string_view name) const { return std::string(name) + ":" + std::to_string(port); }

  boost::asio::io_context io;
  std::uint16_t port = 0;
};

TEST_F(ProxyAccessTest, HostOriginAndTokenDecideTheAnswer) {
  provider->script(fakes::ProviderScript::answer(fakes::chat_completion_json("pong")));
  struct Case {
    std::string method;
    std::string path;
    std::string host;    // no Host header when empty
    std::string origin;  // no Origin header when empty
    std::string token;   // no Authorization header when empty
    unsigned status;
    std::string allow_origin;  // the access-control-allow-origin answered, "" for none
  };
  const std::string ok_token = "kz-dummy-entry";
  const Case cases[] = {
      // Programs without Origin keep working under the shipped token.
      {"GET", "/v1/models", at("127.0.0.1"), "", ok_token, 200, ""},
      {"POST", "/v1/chat/completions", at("localhost"), "", ok_token, 200, ""},
      {"GET", "/models", at("[::1]"), "", ok_token, 200, ""},
      {"GET", "/healthz", at("localhost"), "", "", 200, ""},
      {"GET", "/v1/models", at("127.0.0.1"), "", "", 401, ""},
      {"GET", "/v1/models", at("127.0.0.1"), "", "wrong", 401, ""},
      // A name pointed at 127.0.0.1 by someone else's DNS reaches nothing, token or not.
      {"GET", "/v1/models", at("rebind.evil.example"), "", ok_token, 403, ""},
      {"POST", "/v1/chat/completions", at("rebind.evil.example"), "", ok_token, 403, ""},
      {"GET", "/healthz", at("rebind.evil.example"), "", "", 403, ""},
      {"GET", "/v1/models", "127.0.0.1:1", "", ok_token, 403, ""},
      {"GET", "/v1/models", "127.0.0.1", "", ok_token, 403, ""},
      {"GET", "/v1/models", "", "", ok_token, 403, ""},
      // Web pages: loopback and listed origins are answered with their own name, never "*".
      {"GET", "/v1/models", at("127.0.0.1"), "https://evil.example", ok_token, 403, ""},
      {"POST", "/v1/chat/completions", at("127.0.0.1"), "https://evil.example", ok_token, 403, ""},
      {"GET", "/v1/models", at("127.0.0.1"), "null", ok_token, 403, ""},
      {"GET", "/v1/models", at("rebind.evil.example"), "http://localhost:3000", ok_token, 403, ""},
      {"GET", "/v1/models", at("127.0.0.1"), "http://localhost:3000", ok_token, 200, "http://localhost:3000"},
      {"POST", "/v1/chat/completions", at("localhost"), "https://tools.example", ok_token, 200,
       "https://tools.example"},
      {"GET", "/v1/models", at("127.0.0.1"), "https://tools.example", "wrong", 401, "https://tools.example"},
  };
  for (const Case& c : cases) {
    std::string request = c.method + " " + c.path + " HTTP/1.1\r\n";
    if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
    if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
    if (!c.token.empty()) request += "Authorization: Bearer " + c.token + "\r\n";
    const std::string body = c.method == "POST" ? R"({"messages":[]})" : "";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const std::string answer = lower(exchange(request));
    const std::string row = c.method + " " + c.path + " host=" + c.host + " origin=" + c.origin;
    ASSERT_GE(answer.size(), 12u) << row;
    EXPECT_EQ(answer.substr(9, 3), std::to_string(c.status)) << row << "\n" << answer;
    const auto head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    if (c.allow_origin.empty()) {
      EXPECT_EQ(head.find("access-control-allow-origin"), std::string::npos) << row;
    } else {
      EXPECT_NE(head.find("\r\naccess-control-allow-origin: " + c.allow_origin + "\r\n"), std::string::npos)
          << row << "\n"
          << head;
    }
  }
  // Only the rows that passed both screens reached the routes.
  EXPECT_EQ(detail()["requests"], 8);
}

TEST_F(ProxyAccessTest, PreflightsAnswerOnlyAllowedOrigins) {
  const std::string preflight = "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: " + at("127.0.0.1") +
                                "\r\nAccess-Control-Request-Method: POST\r\n"
                                "Access-Control-Request-Headers: authorization, content-type\r\n"
                                "Connection: close\r\n";
  const std::string foreign = lower(exchange(preflight + "Origin: https://evil.example\r\n\r\n"));
  EXPECT_TRUE(foreign.starts_with("http/1.1 403")) << foreign;
  EXPECT_EQ(foreign.find("access-control-allow"), std::string::npos) << foreign;

  for (const char* origin : {"https://tools.example", "http://127.0.0.1:5173"}) {
    const std::string allowed = lower(exchange(preflight + "Origin: " + origin + "\r\n\r\n"));
    EXPECT_TRUE(allowed.starts_with("http/1.1 200")) << allowed;
    EXPECT_NE(allowed.find("\r\naccess-control-allow-origin: " + std::string(origin) + "\r\n"),
              std::string::npos)
        << allowed;
    EXPECT_NE(allowed.find("\r\naccess-control-allow-methods: post\r\n"), std::string::npos) << allowed;
    EXPECT_NE(allowed.find("\r\naccess-control-allow-headers: authorization, content-type\r\n"),
              std::string::npos)
        << allowed;
    EXPECT_EQ(allowed.find("access-control-allow-origin: *"), std::string::npos) << allowed;
    EXPECT_EQ(allowed.find("access-control-allow-credentials"), std::string::npos) << allowed;
  }
}

TEST_F(ProxyAccessTest, HalfOpenConnectionsLeaveTheProxyAnswering) {
  // 300 connections that never finish their request head: more than the proxy keeps open.
  std::vector<tcp::socket> silent;
  const std::string unfinished = "GET /healthz HTTP/1.1\r\nHost: " + at("127.0.0.1") + "\r\n";
  for (int i = 0; i < 300; ++i) {
    silent.push_back(connect_raw());
    boost::asio::write(silent.back(), boost::asio::buffer(unfinished));
  }
  const std::string health =
      "GET /healthz HTTP/1.1\r\nHost: " + at("127.0.0.1") + "\r\nConnection: close\r\n\r\n";
  const std::string answer = exchange(health);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
  // The longest-waiting ones made room, and the clients that speak keep getting answers.
  EXPECT_EQ(read_to_end(silent.front()), "");
  EXPECT_EQ(http("GET", "http://" + at("127.0.0.1") + "/v1/models").status, 200u);
}

}  // namespace proxy_access_test
