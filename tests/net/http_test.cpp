// The HTTP server and client of src/net against each other on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/socket_address.hpp"
#include "p2p/loopback_harness.hpp"

namespace http_test {

namespace asio = boost::asio;
using p2p_test::run_async;
using tcp = asio::ip::tcp;

// The timer lives in this coroutine's frame and its wait throws when cancelled. That is how a
// route sleeping for an hour can be ended early without reaching its co_return.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A server on a free port of 127.0.0.1 with a few routes, serving in the background.
struct Served {
  std::shared_ptr<net::HttpServer> server;
  // Shared with serve_in_background, which sets it once serve() has returned. A plain bool would
  // not do, because Served is returned by value while the background coroutine keeps writing to
  // the same flag.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
  // Requests that reached the "/slow" or "/forever" route.
  std::shared_ptr<int> slow_started = std::make_shared<int>(0);
  // The scheme and the address really bound, without a trailing slash; the tests append paths such
  // as "/hello".
  std::string base;

  // Until a request is in a slow route (the server runs on this test's one thread).
  asio::awaitable<void> slow_request_arrived() const {
    while (*slow_started == 0) co_await sleep_for(std::chrono::milliseconds(5));
  }

  // Asking the server to stop is not enough: the wait for ended makes sure the background
  // coroutine is finished before the test body returns, since run_async fails when work is left
  // behind.
  asio::awaitable<void> stop() {
    server->stop();
    while (!*ended) co_await sleep_for(std::chrono::milliseconds(5));
  }
};

// Both pointers are taken by value, so the detached coroutine keeps the server and the flag alive
// by itself.
asio::awaitable<void> serve_in_background(std::shared_ptr<net::HttpServer> server,
                                          std::shared_ptr<bool> ended) {
  auto outcome = co_await server->serve();
  // EXPECT records a failure and goes on, so ended is set even when serve() reports an error and a
  // test waiting for it does not hang.
  EXPECT_TRUE(outcome.has_value());
  *ended = true;
}

// Binds first and starts serving afterwards, so the caller gets an address that is already fixed.
// The router is moved into the server, which means that all routes have to be added before bind().
asio::awaitable<Served> start_server(net::HttpServerOptions options = {}) {
  net::Router router;
  // One counter is held by both slow routes and by Served, so a test can see from outside that a
  // request has entered a route.
  auto slow_started = std::make_shared<int>(0);
  router.add("GET", "/hello", [](net::HttpRequest) -> asio::awaitable<net::HttpResponse> {
    co_return net::HttpResponse::text(200, "hi");
  });
  // Answers 201 with the body it received and copies the Authorization header to x-auth, empty
  // when there was none. A test can thus check both directions of a transfer with one request.
  router.add("POST", "/echo", [](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
    auto response = net::HttpResponse::json(201, request.body);
    response.headers.set("x-auth", std::string(request.headers.find("authorization").value_or("")));
    co_return response;
  });
  // The counter goes up before the sleep, so a non-zero value means the request is inside the
  // route and not yet answered.
  router.add("GET", "/slow", [slow_started](net::HttpRequest) -> asio::awaitable<net::HttpResponse> {
    ++*slow_started;
    co_await sleep_for(std::chrono::milliseconds(300));
    co_return net::HttpResponse::text(200, "late");
  });
  router.add("GET", "/forever", [slow_started](net::HttpRequest) -> asio::awaitable<net::HttpResponse> {
    ++*slow_started;
    // Ends only by cancellation; a route cancelled by abort() must not answer.
    co_await sleep_for(std::chrono::hours(1));
    co_return net::HttpResponse::text(200, "never");
  });
  router.add("GET", "/pieces", [](net::HttpRequest) -> asio::awaitable<net::HttpResponse> {
    auto response = net::HttpResponse::text(200, "", "text/event-stream");
    auto left = std::make_shared<int>(3);
    // The server calls this repeatedly until it returns nullopt. With left starting at 3, the
    // calls give "data: 3", "data: 2" and "data: 1", each followed by a blank line, and the fourth
    // call finds 0 and ends the body. The count is in a shared_ptr because it must outlive the
    // route's own frame.
    response.pieces = [left]() -> asio::awaitable<std::optional<std::string>> {
      if (*left == 0) co_return std::nullopt;
      co_await sleep_for(std::chrono::milliseconds(10));
      co_return "data: " + std::to_string((*left)--) + "\n\n";
    };
    co_return response;
  });
  // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
  // chosen port is read back through address() below.
  auto address = net::parse_socket_address("127.0.0.1:0");
  auto server =
      net::HttpServer::bind(co_await asio::this_coro::executor, *address, std::move(router), options);
  P2P_REQUIRE(server.has_value());
  Served served;
  served.server = *server;
  served.slow_started = slow_started;
  served.base = "http://" + (*server)->address().text();
  asio::co_spawn(co_await asio::this_coro::executor, serve_in_background(served.server, served.ended),
                 asio::detached);
  co_return served;
}

// Sets a limit of 10 s, so a server that does not answer makes a test fail instead of hang. The
// method stays at its default, and tests that need another one overwrite it, as they do with the
// timeout.
net::HttpClientRequest get(const std::string& url) {
  net::HttpClientRequest r;
  r.url = url;
  r.timeout = std::chrono::seconds(10);
  return r;
}

TEST(SocketAddress, ParsesAndWritesAddresses) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  // The parser takes the text as it stands: surrounding spaces, host names, a missing port, an
  // IPv6 address without brackets and an octet with a leading zero are refused. The port may be 0,
  // while 65536 is one past the largest 16-bit value.
  const Case cases[] = {
      {"127.0.0.1:18081", "127.0.0.1:18081"},
      {"[::1]:80", "[::1]:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {" 127.0.0.1:1", nullptr},
      {"127.0.0.1:1 ", nullptr},
      {"localhost:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"::1:80", nullptr},
      {"127.0.0.01:80", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = net::parse_socket_address(c.text);
    if (c.written == nullptr) {
      // ASSERT macros leave the function with a plain return, which a coroutine cannot contain.
      // This test has none, so they work here; the coroutine tests use P2P_REQUIRE.
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().message, "invalid socket address syntax");
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->text(), c.written);
    }
  }
  EXPECT_TRUE(net::parse_socket_address("127.0.0.2:1")->is_loopback());
  EXPECT_TRUE(net::parse_socket_address("[::1]:1")->is_loopback());
  EXPECT_FALSE(net::parse_socket_address("0.0.0.0:1")->is_loopback());
}

TEST(HttpServer, RoutesExactPathsAndMethods) {
  run_async([]() -> asio::awaitable<void> {
    auto served = co_await start_server();
    net::HttpClient client(co_await asio::this_coro::executor);
    struct Case {
      const char* method;
      const char* path;
      unsigned status;
    };
    // The query is left out of the match, but a trailing slash or another letter case makes a
    // different path. A known path with the wrong method gives 405, and an unknown path gives 404
    // whatever the method.
    const Case cases[] = {{"GET", "/hello", 200},  {"GET", "/hello?x=1", 200}, {"GET", "/hello/", 404},
                          {"GET", "/HELLO", 404},  {"POST", "/hello", 405},    {"GET", "/echo", 405},
                          {"DELETE", "/nope", 404}};
    for (const Case& c : cases) {
      auto request = get(served.base + c.path);
      request.method = c.method;
      auto response = co_await client.send(std::move(request));
      P2P_REQUIRE(response.has_value());
      EXPECT_EQ(response->status, c.status) << c.method << " " << c.path;
    }
    auto request = get(served.base + "/echo");
    request.method = "POST";
    request.body = R"({"a":1})";
    // The names are written in a different case here and in the route, which looks for
    // "authorization" and sets "x-auth". Both lookups succeed because header names are compared
    // without regard to case.
    request.headers.add("Authorization", "Bearer t");
    auto echoed = co_await client.send(std::move(request));
    P2P_REQUIRE(echoed.has_value());
    EXPECT_EQ(echoed->status, 201u);
    EXPECT_EQ(echoed->body, R"({"a":1})");
    EXPECT_EQ(echoed->headers.find("content-type").value_or(""), "application/json");
    EXPECT_EQ(echoed->headers.find("X-Auth").value_or(""), "Bearer t");
    // No cross-origin headers unless asked for.
    EXPECT_FALSE(echoed->headers.find("access-control-allow-origin").has_value());
    co_await served.stop();
  });
}

TEST(HttpServer, CrossOriginLayerAnswersOnlyTheOriginsItAccepts) {
  run_async([]() -> asio::awaitable<void> {
    net::HttpServerOptions options;
    options.origin_allowed = [](std::string_view origin) { return origin == "http://ok.example"; };
    auto served = co_await start_server(options);
    net::HttpClient client(co_await asio::this_coro::executor);
    // These three request headers can change the answer, so caches must be told of them. The value
    // is expected on ordinary answers as well, even on those to requests without an Origin.
    const std::string vary = "origin, access-control-request-method, access-control-request-headers";
    // The lambda is not a coroutine itself; it fills in the request and hands the client's
    // awaitable to the caller, who has to co_await it.
    auto preflight = [&](const char* origin) {
      auto request = get(served.base + "/echo");
      request.method = "OPTIONS";
      request.headers.add("Origin", origin);
      request.headers.add("Access-Control-Request-Method", "POST");
      request.headers.add("Access-Control-Request-Headers", "authorization, x-stainless-os");
      return client.send(std::move(request));
    };
    auto answered = co_await preflight("http://ok.example");
    P2P_REQUIRE(answered.has_value());
    EXPECT_EQ(answered->status, 200u);
    EXPECT_EQ(answered->headers.find("access-control-allow-origin").value_or(""), "http://ok.example");
    // With a predicate set, the layer repeats the requested method and header list instead of
    // answering "*". The open variant, tested further down, answers "*" to both.
    EXPECT_EQ(answered->headers.find("access-control-allow-methods").value_or(""), "POST");
    EXPECT_EQ(answered->headers.find("access-control-allow-headers").value_or(""),
              "authorization, x-stainless-os");
    EXPECT_EQ(answered->headers.find("vary").value_or(""), vary);
    EXPECT_FALSE(answered->headers.find("access-control-allow-credentials").has_value());

    auto refused = co_await preflight("http://evil.example");
    P2P_REQUIRE(refused.has_value());
    // A refused preflight gets 403 and none of the allow headers, so a browser would not send the
    // real request.
    EXPECT_EQ(refused->status, 403u);
    EXPECT_FALSE(refused->headers.find("access-control-allow-origin").has_value());
    EXPECT_FALSE(refused->headers.find("access-control-allow-methods").has_value());

    struct Case {
      const char* path;
      const char* origin;  // none when null
      unsigned status;
      const char* allowed;  // the access-control-allow-origin answered, "" for none
    };
    // An accepted origin gets its header even on a 404, so page scripts can read the error. A
    // refused one gets 403 also for "/missing", which shows that the origin is judged before the
    // route. The text "null" is an origin like the others and is refused, while a request with no
    // Origin passes without the extra header.
    const Case cases[] = {
        {"/hello", "http://ok.example", 200, "http://ok.example"},
        {"/missing", "http://ok.example", 404, "http://ok.example"},
        {"/hello", nullptr, 200, ""},
        {"/hello", "http://evil.example", 403, ""},
        {"/missing", "null", 403, ""},
    };
    for (const Case& c : cases) {
      auto request = get(served.base + c.path);
      if (c.origin) request.headers.add("Origin", c.origin);
      auto response = co_await client.send(std::move(request));
      P2P_REQUIRE(response.has_value());
      EXPECT_EQ(response->status, c.status) << c.path << " " << (c.origin ? c.origin : "-");
      EXPECT_EQ(response->headers.find("access-control-allow-origin").value_or(""), c.allowed) << c.path;
      // The first character of allowed is zero exactly when the string is empty, so "*" is
      // expected only in the cases where an origin was accepted.
      EXPECT_EQ(response->headers.find("access-control-expose-headers").value_or(""), *c.allowed ? "*" : "")
          << c.path;
      EXPECT_EQ(response->headers.find("vary").value_or(""), vary) << c.path;
    }
    co_await served.stop();
  });
}

// Raw connections, for what a client library would not send or would not leave unfinished.
asio::awaitable<tcp::socket> connect_raw(const std::string& base) {
  auto address = net::parse_socket_address(base.substr(std::string("http://").size()));
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address(address->ip), address->port}, asio::use_awaitable);
  co_return socket;
}

// Everything the server sends until it closes the connection.
asio::awaitable<std::string> read_to_end(tcp::socket& socket) {
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    // With as_tuple a closed or reset connection comes back as an error code and not as an
    // exception. The bytes are appended before the code is looked at, so data delivered together
    // with the end is kept.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.append(buffer.data(), n);
    if (ec) break;
  }
  co_return out;
}

// Returns only when the server closes. The request therefore has to ask for that, with
// "Connection: close" or by being HTTP/1.0; a kept-alive connection would hold the read until the
// server drops it.
asio::awaitable<std::string> exchange_raw(const std::string& base, const std::string& request) {
  auto socket = co_await connect_raw(base);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  co_return co_await read_to_end(socket);
}

TEST(HttpServer, HostScreenRefusesOtherNames) {
  run_async([]() -> asio::awaitable<void> {
    net::HttpServerOptions options;
    options.host_allowed = [](std::string_view host) { return host == "good.test"; };
    auto served = co_await start_server(options);
    struct Case {
      const char* head;
      const char* status_line;
    };
    // The third case asks for an unknown path under a refused name and expects 403, not 404, so
    // the name is checked before the route. The HTTP/1.0 request carries no Host line at all and
    // is refused as well.
    const Case cases[] = {
        {"GET /hello HTTP/1.1\r\nHost: good.test\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
        {"GET /hello HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n", "HTTP/1.1 403"},
        {"GET /missing HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n", "HTTP/1.1 403"},
        {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 403"},
    };
    for (const Case& c : cases) {
      const std::string answer = co_await exchange_raw(served.base, c.head);
      EXPECT_TRUE(answer.starts_with(c.status_line)) << c.head << answer;
    }
    co_await served.stop();
  });
}

TEST(HttpServer, OpenCrossOriginLayerAndHeadThroughGet) {
  run_async([]() -> asio::awaitable<void> {
    net::HttpServerOptions options;
    options.open_cors = true;
    // A HEAD request is answered from the GET route, with the same status and headers but without
    // the body.
    options.head_through_get = true;
    options.host_allowed = [](std::string_view host) { return host == "good.test"; };
    auto served = co_await start_server(options);
    struct Case {
      const char* head;
      const char* status_line;
      std::vector<const char*> lines;  // header lines the answer holds
      // For an answer without a body this is the blank line that closes the head, which proves
      // that nothing was sent after it.
      const char* body_end;            // how the answer ends
    };
    // The lines are compared as raw text, so their letter case matters here. HEAD on "/hello"
    // announces the 2 bytes of "hi" without sending them, and HEAD on "/pieces" announces chunks
    // without producing one. "/echo" has only a POST route, so there is no GET to fall back on and
    // HEAD gets 405.
    const Case cases[] = {
        // The layer answers a preflight itself, before the Host screen.
        {"OPTIONS /echo HTTP/1.1\r\nHost: evil.test\r\nOrigin: https://x.example\r\n"
         "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200",
         {"access-control-allow-origin: *\r\n", "access-control-allow-methods: *\r\n",
          "access-control-allow-headers: *\r\n"},
         "\r\n\r\n"},
        {"GET /hello HTTP/1.1\r\nHost: good.test\r\nOrigin: https://x.example\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200",
         {"access-control-allow-origin: *\r\n", "access-control-expose-headers: *\r\n",
          "vary: origin, access-control-request-method, access-control-request-headers\r\n"},
         "\r\n\r\nhi"},
        {"HEAD /hello HTTP/1.1\r\nHost: good.test\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200",
         {"Content-Length: 2\r\n"},
         "\r\n\r\n"},
        {"HEAD /pieces HTTP/1.1\r\nHost: good.test\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200",
         {"Transfer-Encoding: chunked\r\n"},
         "\r\n\r\n"},
        {"HEAD /echo HTTP/1.1\r\nHost: good.test\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 405",
         {},
         "\r\n\r\n"},
    };
    for (const Case& c : cases) {
      const std::string answer = co_await exchange_raw(served.base, c.head);
      EXPECT_TRUE(answer.starts_with(c.status_line)) << c.head << answer;
      // Printing the line together with the answer shows which of the expected headers was
      // missing.
      for (const char* line : c.lines) EXPECT_NE(answer.find(line), std::string::npos) << line << answer;
      EXPECT_TRUE(answer.ends_with(c.body_end)) << answer;
    }
    co_await served.stop();
  });
}

TEST(HttpServer, SilentConnectionsGetTheHeadTimeOutAndMakeRoomAtTheLimit) {
  run_async([]() -> asio::awaitable<void> {
    net::HttpServerOptions options;
    options.max_connections = 4;
    options.idle_timeout = std::chrono::milliseconds(300);
    auto served = co_await start_server(options);
    auto executor = co_await asio::this_coro::executor;
    net::HttpClient client(executor);

    // A head that never ends is closed after the time-out.
    auto silent = co_await connect_raw(served.base);
    // The head stops in the middle of the Host line, so the server cannot route it. The empty
    // result below means that the connection was closed without an error response.
    co_await asio::async_write(silent, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: a")),
                               asio::use_awaitable);
    EXPECT_EQ(co_await read_to_end(silent), "");

    // Past the limit, waiting connections make room for new ones, longest-waiting first.
    options.idle_timeout = std::chrono::hours(1);
    // The second server waits an hour for a head, so a connection closed during this part was
    // closed because of the limit of 4 and not by the time-out.
    auto patient = co_await start_server(options);
    std::vector<tcp::socket> waiting;
    // Ten unfinished heads against four places: at least six connections have to give way while
    // the loop runs, and the client's requests below still have to get in.
    for (int i = 0; i < 10; ++i) {
      waiting.push_back(co_await connect_raw(patient.base));
      co_await asio::async_write(waiting.back(), asio::buffer(std::string("GET /hel")), asio::use_awaitable);
    }
    for (int i = 0; i < 3; ++i) {
      auto answer = co_await client.send(get(patient.base + "/hello"));
      P2P_REQUIRE(answer.has_value());
      EXPECT_EQ(answer->body, "hi");
    }
    // The front connection was opened first, so it is the one that has waited longest. It must
    // have been closed without a byte of answer.
    EXPECT_EQ(co_await read_to_end(waiting.front()), "");

    // Connections with a request in progress keep their place: a new one is closed instead.
    for (auto& socket : waiting) socket.close();
    // Counts the requests that have ended, not those begun. The lambdas hold the client by
    // reference, so the test must not return before all four are counted.
    auto busy = std::make_shared<int>(0);
    for (int i = 0; i < 4; ++i) {
      // Four requests in "/forever" take all four places, and none of them is merely waiting for a
      // head, so none can be displaced.
      asio::co_spawn(
          executor,
          [&client, busy, url = patient.base + "/forever"]() -> asio::awaitable<void> {
            (void)co_await client.send(get(url));
            ++*busy;
          },
          asio::detached);
    }
    while (*patient.slow_started < 4) co_await sleep_for(std::chrono::milliseconds(5));
    // Being turned away shows up as a failed request, not as a response with an HTTP status.
    auto turned_away = co_await client.send(get(patient.base + "/hello"));
    EXPECT_FALSE(turned_away.has_value());
    // A graceful stop would wait for the four routes, which sleep for an hour; abort() cancels
    // them.
    patient.server->abort();
    while (!*patient.ended || *busy < 4) co_await sleep_for(std::chrono::milliseconds(5));
    co_await served.stop();
  });
}

TEST(HttpServer, BodyLimitAnswersWithTheGivenResponse) {
  run_async([]() -> asio::awaitable<void> {
    net::HttpServerOptions options;
    // The limit is inclusive: 1000 bytes are echoed with 201, 1001 bytes get 413.
    options.body_limit = 1000;
    options.too_large = [] { return net::HttpResponse::json(413, R"({"too":"large"})"); };
    auto served = co_await start_server(options);
    net::HttpClient client(co_await asio::this_coro::executor);
    // The sizes lie exactly at the limit, one byte above it and far above it. Even the largest
    // body must end in a readable 413 and not in a broken connection.
    for (std::size_t size : {std::size_t{1000}, std::size_t{1001}, std::size_t{100000}}) {
      auto request = get(served.base + "/echo");
      request.method = "POST";
      request.body = std::string(size, 'x');
      auto response = co_await client.send(std::move(request));
      // Reports the size and the error text first, because the requirement on the next line would
      // stop the test without them.
      if (!response) ADD_FAILURE() << size << ": " << response.error().message;
      P2P_REQUIRE(response.has_value());
      if (size <= 1000) {
        EXPECT_EQ(response->status, 201u);
        EXPECT_EQ(response->body.size(), size);
      } else {
        EXPECT_EQ(response->status, 413u) << size;
        EXPECT_EQ(response->body, R"({"too":"large"})");
      }
    }
    co_await served.stop();
  });
}

TEST(HttpServer, StreamsPiecesToAStreamingClient) {
  run_async([]() -> asio::awaitable<void> {
    auto served = co_await start_server();
    net::HttpClient client(co_await asio::this_coro::executor);
    auto request = get(served.base + "/pieces");
    auto pieces = std::make_shared<std::vector<std::string>>();
    // With on_body set, the body goes to the callback piece by piece and response->body stays
    // empty. The vector is shared, so the callback owns what it writes to.
    request.on_body = [pieces](std::string_view piece) { pieces->emplace_back(piece); };
    auto response = co_await client.send(std::move(request));
    P2P_REQUIRE(response.has_value());
    EXPECT_EQ(response->body, "");
    // Only the joined text is compared, so the test does not depend on how the pieces were divided
    // on the way.
    std::string joined;
    for (const auto& p : *pieces) joined += p;
    EXPECT_EQ(joined, "data: 3\n\ndata: 2\n\ndata: 1\n\n");
    // The route does not know the total length in advance, so the body is sent in chunks without a
    // Content-Length.
    EXPECT_EQ(response->headers.find("transfer-encoding").value_or(""), "chunked");
    co_await served.stop();
  });
}

TEST(HttpServer, GracefulStopLetsARequestInProgressFinish) {
  run_async([]() -> asio::awaitable<void> {
    auto served = co_await start_server();
    auto executor = co_await asio::this_coro::executor;
    net::HttpClient client(executor);
    // The optional is empty until the request has ended; the Result inside then holds a response
    // or an error. The background coroutine shares ownership of it, which is why reading the
    // response takes several dereferences.
    auto slow = std::make_shared<std::optional<base::Result<net::HttpClientResponse>>>();
    asio::co_spawn(
        executor,
        [&client, slow, url = served.base + "/slow"]() -> asio::awaitable<void> {
          slow->emplace(co_await client.send(get(url)));
        },
        asio::detached);
    // Without this wait the stop could come before the request had reached its route, and there
    // would be nothing in progress to let finish.
    co_await served.slow_request_arrived();
    co_await served.stop();
    while (!slow->has_value()) co_await sleep_for(std::chrono::milliseconds(5));
    // The answer may reach the client a little after serve() has returned, hence the separate wait
    // for it above.
    P2P_REQUIRE((*slow)->has_value());
    EXPECT_EQ((**slow)->body, "late");
    // Nothing listens any more.
    auto refused = co_await client.send(get(served.base + "/hello"));
    EXPECT_FALSE(refused.has_value());
  });
}

TEST(HttpServer, AbortEndsServingAtOnce) {
  run_async([]() -> asio::awaitable<void> {
    auto served = co_await start_server();
    auto executor = co_await asio::this_coro::executor;
    net::HttpClient client(executor);
    auto slow = std::make_shared<std::optional<base::Result<net::HttpClientResponse>>>();
    asio::co_spawn(
        executor,
        [&client, slow, url = served.base + "/forever"]() -> asio::awaitable<void> {
          slow->emplace(co_await client.send(get(url)));
        },
        asio::detached);
    co_await served.slow_request_arrived();
    served.server->abort();
    // The route would run for an hour: a client that waited for it to end is still waiting at the
    // hang guard, tens of seconds on.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Both ends have to be seen: the server done serving and the client with its result. The guard
    // of 90 s lies far below the hour of the route, so a request that waits for its route is
    // reported as a failure and not as a hang.
    while ((!*served.ended || !slow->has_value()) && std::chrono::steady_clock::now() < guard)
      co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(*served.ended);
    // The loop may also have left because of the guard, so the optional has to be checked before
    // it is read.
    P2P_REQUIRE(slow->has_value());
    // The client got no answer, and did not wait for the route to end.
    EXPECT_FALSE((*slow)->has_value());
  });
}

TEST(HttpServer, AbortCancelsRoutesStillRunning) {
  // run_async fails when work is left behind: the hour-long route must have been cancelled.
  run_async([]() -> asio::awaitable<void> {
    auto served = co_await start_server();
    auto executor = co_await asio::this_coro::executor;
    net::HttpClient client(executor);
    auto answer = std::make_shared<std::optional<base::Result<net::HttpClientResponse>>>();
    asio::co_spawn(
        executor,
        [&client, answer, url = served.base + "/forever"]() -> asio::awaitable<void> {
          answer->emplace(co_await client.send(get(url)));
        },
        asio::detached);
    // The 100 ms give the request time to enter the route, so that the abort finds it asleep
    // there.
    co_await sleep_for(std::chrono::milliseconds(100));
    served.server->abort();
    while (!*served.ended || !answer->has_value()) co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE((*answer)->has_value());
  });
}

TEST(HttpClient, TimeOutAndCancellation) {
  run_async([]() -> asio::awaitable<void> {
    auto served = co_await start_server();
    net::HttpClient client(co_await asio::this_coro::executor);
    auto request = get(served.base + "/slow");
    // The route answers after 300 ms, so a limit of 50 ms expires while the request is waiting in
    // it.
    request.timeout = std::chrono::milliseconds(50);
    auto timed_out = co_await client.send(std::move(request));
    P2P_REQUIRE(!timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, base::ErrorKind::Timeout);

    // Here the request keeps its own limit of 10 s and the wait is cut off from outside by
    // with_timeout. The caller sees the same kind of error as for the request's own limit.
    auto cancelled =
        co_await base::with_timeout(client.send(get(served.base + "/slow")), std::chrono::milliseconds(50));
    P2P_REQUIRE(!cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, base::ErrorKind::Timeout);
    // The client goes on serving other requests.
    auto fine = co_await client.send(get(served.base + "/hello"));
    P2P_REQUIRE(fine.has_value());
    EXPECT_EQ(fine->body, "hi");
    co_await served.stop();
  });
}

TEST(HttpClient, ManyConcurrentRequestsOnKeptAliveConnections) {
  run_async([]() -> asio::awaitable<void> {
    auto served = co_await start_server();
    auto executor = co_await asio::this_coro::executor;
    net::HttpClient client(executor);
    auto done = std::make_shared<int>(0);
    constexpr int kCount = 40;
    for (int i = 0; i < kCount; ++i) {
      // The loop variable is captured by value, as each coroutine runs on after its turn of the
      // loop. The client is captured by reference and stays valid because the test waits for all
      // of them below.
      asio::co_spawn(
          executor,
          [&client, done, url = served.base + "/echo", i]() -> asio::awaitable<void> {
            auto request = get(url);
            request.method = "POST";
            // Each body has a length of its own, from 20000 to 20039 bytes, so an answer delivered
            // to the wrong request shows up as a wrong size.
            request.body = std::string(20000 + i, 'a');
            auto response = co_await client.send(std::move(request));
            // EXPECT lets the coroutine go on after a failure. With P2P_REQUIRE the counter could
            // stay below 40, and the wait at the end of the test would not finish.
            EXPECT_TRUE(response.has_value() && response->body.size() == std::size_t(20000 + i));
            ++*done;
          },
          asio::detached);
    }
    while (*done < kCount) co_await sleep_for(std::chrono::milliseconds(5));
    co_await served.stop();
  });
}

}  // namespace http_test
