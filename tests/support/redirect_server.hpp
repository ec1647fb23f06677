// A loopback HTTP server for redirect and client-setting checks: "/start" answers 302 to "/end",
// "/loop" answers 302 to itself, "/end" answers 200 with the request's User-Agent ("-" without
// one) as its body. It serves in the background on the caller's executor until stop(), which
// returns once every connection has ended.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/http_server.hpp"
#include "net/socket_address.hpp"

namespace test_support {

struct RedirectServer {
  // Cancelled when serve() has returned.
  struct Ended {
    explicit Ended(const boost::asio::any_io_executor& executor) : signal(executor) {
      signal.expires_at(boost::asio::steady_timer::time_point::max());
    }
    boost::asio::steady_timer signal;
    bool done = false;
  };

  std::shared_ptr<net::HttpServer> server;
  std::shared_ptr<Ended> ended;
  std::string base;  // "http://127.0.0.1:<port>"

  boost::asio::awaitable<void> stop() {
    server->stop();
    if (!ended->done)
      (void)co_await ended->signal.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

inline boost::asio::awaitable<RedirectServer> start_redirect_server() {
  namespace asio = boost::asio;
  net::Router router;
  const auto redirect_to = [](std::string location) {
    return [location](net::HttpRequest) -> asio::awaitable<net::HttpResponse> {
      auto response = net::HttpResponse::text(302, "moved");
      response.headers.set("Location", location);
      co_return response;
    };
  };
  router.add("GET", "/start", redirect_to("/end"));
  router.add("GET", "/loop", redirect_to("/loop"));
  router.add("GET", "/end", [](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
    co_return net::HttpResponse::text(200, std::string(request.headers.find("user-agent").value_or("-")));
  });
  // Nothing awaited inside an expression that makes temporaries: GCC 12 mishandles those.
  const auto executor = co_await asio::this_coro::executor;
  const auto address = net::parse_socket_address("127.0.0.1:0");
  const net::HttpServerOptions options;
  auto bound = net::HttpServer::bind(executor, *address, std::move(router), options);
  EXPECT_TRUE(bound.has_value());
  if (!bound) co_return RedirectServer{};
  auto server = *bound;
  auto ended = std::make_shared<RedirectServer::Ended>(executor);
  asio::co_spawn(
      executor,
      [server, ended]() -> asio::awaitable<void> {
        (void)co_await server->serve();
        ended->done = true;
        ended->signal.cancel();
      },
      asio::detached);
  co_return RedirectServer{server, ended, "http://" + server->address().text()};
}

}  // namespace test_support
