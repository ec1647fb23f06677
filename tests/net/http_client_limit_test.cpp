// The HTTP client's response limit: a body that send() would hold past it (announced or not) is
// refused with the limit's text, the client goes on serving, and bodies handed on in pieces are
// not held, so not capped here.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "fakes/fake_chat_server.hpp"
#include "net/http_client.hpp"
#include "p2p/loopback_harness.hpp"

namespace http_client_limit_test {

namespace asio = boost::asio;

TEST(OutsideInputHttpClient, BodiesPastTheResponseLimitAreRefusedAndTheNextRequestWorks) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t limit;
    bool pieces;       // read through on_body
    std::size_t body;  // the bytes received; 0 when refused
  };
  const std::string small(1000, 'a');
  const std::string over(1001, 'a');
  const std::string past_default(net::kDefaultResponseLimit + 1, 'a');
  const std::vector<Case> cases{
      {"announced, at the limit", fakes::http_whole(200, "text/plain", small), 1000, false, 1000},
      {"announced past the limit", fakes::http_whole(200, "text/plain", over), 1000, false, 0},
      {"chunked past the limit",
       fakes::http_head(200, {}, fakes::BodyFraming::Chunked) + fakes::http_chunk(small) +
           fakes::http_chunk("b") + std::string(fakes::kLastChunk),
       1000, false, 0},
      {"up to the close, past the limit", fakes::http_head(200) + over, 1000, false, 0},
      {"error status past the limit", fakes::http_whole(500, "text/plain", over), 1000, false, 0},
      {"past the default limit", fakes::http_whole(200, "text/plain", past_default),
       net::kDefaultResponseLimit, false, 0},
      {"in pieces, not held", fakes::http_whole(200, "text/plain", over), 1000, true, 1001},
  };
  p2p_test::run_async([&]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    net::HttpClient client(co_await asio::this_coro::executor);
    for (const auto& c : cases) {
      server->answer(fakes::ScriptedAnswer().bytes(c.answer));
      net::HttpClientRequest request;
      request.url = server->base_url() + "/x";
      request.response_limit = c.limit;
      auto pieces = std::make_shared<std::size_t>(0);
      if (c.pieces) request.on_body = [pieces](std::string_view piece) { *pieces += piece.size(); };
      auto response = co_await client.send(std::move(request));
      if (c.body == 0) {
        P2P_REQUIRE(!response.has_value());
        EXPECT_EQ(response.error().kind, base::ErrorKind::InvalidInput) << c.name;
        EXPECT_EQ(response.error().message, net::response_too_large_text(c.limit)) << c.name;
      } else {
        P2P_REQUIRE(response.has_value());
        EXPECT_EQ(c.pieces ? *pieces : response->body.size(), c.body) << c.name;
      }
      // The next request on the same client is served whole.
      server->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(200, "text/plain", "fine")));
      net::HttpClientRequest next;
      next.url = server->base_url() + "/y";
      auto fine = co_await client.send(std::move(next));
      P2P_REQUIRE(fine.has_value());
      EXPECT_EQ(fine->body, "fine") << c.name;
    }
    EXPECT_EQ(net::response_too_large_text(1000), "响应体超过 1000 字节上限");
    server->stop();
  });
}

}  // namespace http_client_limit_test
