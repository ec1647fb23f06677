// The client's own options: redirects followed only when asked (an exchange then sees the final
// head alone, and a loop ends at the limit), the user agent unless a request names its own, and
// the time-out of requests that set none.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/http_client.hpp"
#include "p2p/loopback_harness.hpp"
#include "support/redirect_server.hpp"

namespace http_client_redirect_test {

namespace asio = boost::asio;

net::HttpClientRequest get(const test_support::RedirectServer& served, std::string_view path) {
  net::HttpClientRequest request;
  request.url = served.base + std::string(path);
  return request;
}

TEST(HttpClientRedirect, FollowedOnlyWhenTheClientAsks) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto served = co_await test_support::start_redirect_server();
    const auto executor = co_await asio::this_coro::executor;
    net::HttpClient plain(executor);
    net::HttpClientOptions follow;
    follow.user_agent = "agent/1";
    follow.max_redirects = 10;
    net::HttpClient following(executor, follow);

    auto unfollowed_request = get(served, "/start");
    auto unfollowed = co_await plain.send(std::move(unfollowed_request));
    P2P_REQUIRE(unfollowed.has_value());
    EXPECT_EQ(unfollowed->status, 302u);
    EXPECT_EQ(unfollowed->headers.find("location"), "/end");

    auto followed_request = get(served, "/start");
    auto followed = co_await following.send(std::move(followed_request));
    P2P_REQUIRE(followed.has_value());
    EXPECT_EQ(followed->status, 200u);
    EXPECT_EQ(followed->body, "agent/1");
    EXPECT_FALSE(followed->headers.find("location"));

    // A request's own user agent wins; a client without one sends none.
    auto own = get(served, "/end");
    own.headers.add("User-Agent", "mine");
    auto named = co_await following.send(std::move(own));
    auto request = get(served, "/end");
    auto unnamed = co_await plain.send(std::move(request));
    P2P_REQUIRE(named.has_value() && unnamed.has_value());
    EXPECT_EQ(named->body, "mine");
    EXPECT_EQ(unnamed->body, "-");

    // An exchange read as it arrives gets the final response's head only.
    auto exchange = following.open(get(served, "/start"));
    auto head = co_await exchange.next(std::chrono::seconds(30));
    P2P_REQUIRE(head.has_value() && head->has_value());
    EXPECT_EQ((*head)->kind, net::HttpEvent::Kind::Head);
    EXPECT_EQ((*head)->status, 200u);

    auto looped_request = get(served, "/loop");
    auto looped = co_await following.send(std::move(looped_request));
    EXPECT_FALSE(looped.has_value());

    // The client's time-out bounds a request that sets none: a listener that never answers.
    asio::ip::tcp::acceptor silent_listener(executor,
                                            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    net::HttpClientOptions short_wait;
    short_wait.timeout = std::chrono::milliseconds(200);
    net::HttpClient impatient(executor, short_wait);
    net::HttpClientRequest silent_request;
    silent_request.url = "http://127.0.0.1:" + std::to_string(silent_listener.local_endpoint().port()) + "/";
    auto silent = co_await impatient.send(std::move(silent_request));
    P2P_REQUIRE(!silent.has_value());
    EXPECT_EQ(silent.error().kind, base::ErrorKind::Timeout);
    co_await served.stop();
  });
}

}  // namespace http_client_redirect_test

namespace http_client_redirect_test {

// Every request is a web request: another scheme fails at once, before anything is opened — a
// listener that would hold an FTP client waiting for its greeting never hears from it.
TEST(HttpClientSchemes, OnlyHttpAndHttpsAreRequested) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor silent_listener(executor,
                                            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(silent_listener.local_endpoint().port());
    net::HttpClient client(executor);
    for (const std::string scheme : {"ftp", "file", "gopher", "dict"}) {
      net::HttpClientRequest request;
      request.url = scheme + "://127.0.0.1:" + port + "/x";
      auto refused = co_await client.send(std::move(request));
      P2P_REQUIRE(!refused.has_value());
      EXPECT_EQ(refused.error().kind, base::ErrorKind::Io) << scheme;
    }
  });
}

}  // namespace http_client_redirect_test
