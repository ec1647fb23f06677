// How the client waits on curl's sockets and timer: each socket stays registered while curl uses it
// and each wait re-arms it, and the timer is set again only when curl's deadline comes earlier. These
// cases make curl wait again and again on the same sockets (bodies that pause, uploads larger than the
// socket buffers) and move its deadline both ways.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "fakes/fake_chat_server.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/socket_address.hpp"
#include "p2p/loopback_harness.hpp"

namespace http_client_watch_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// How long a transfer to a local server may take before the test calls it hung: far above what a
// loaded machine takes.
constexpr std::chrono::seconds kHangGuard{90};

net::HttpClientRequest post(const std::string& url, std::string body, std::chrono::milliseconds timeout) {
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  request.timeout = timeout;
  return request;
}

// A server on a free port of 127.0.0.1 with `router`, serving in the background until stopped.
std::shared_ptr<net::HttpServer> serve(const asio::any_io_executor& executor, net::Router router) {
  auto bound = net::HttpServer::bind(executor, net::SocketAddress{"127.0.0.1", 0}, std::move(router), {});
  P2P_REQUIRE(bound.has_value());
  auto server = *bound;
  asio::co_spawn(
      executor, [server]() -> asio::awaitable<void> { (void)co_await server->serve(); }, asio::detached);
  return server;
}

// Counts finished tasks and wakes the test once all are in.
struct Finished {
  explicit Finished(asio::any_io_executor executor, int expected)
      : expected(expected), all_in(executor, asio::steady_timer::time_point::max()) {}
  void one() {
    if (++count == expected) all_in.cancel();
  }
  asio::awaitable<void> wait() {
    if (count < expected) co_await all_in.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  int expected;
  std::atomic<int> count{0};
  asio::steady_timer all_in;
};

TEST(HttpClientWatch, BodiesThatPauseBetweenPiecesArriveWholeOnConcurrentTransfers) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    constexpr int kTransfers = 6;
    constexpr int kPieces = 12;
    std::string expected;
    for (int p = 0; p < kPieces; ++p) expected += "piece-" + std::to_string(p) + ";";
    for (int t = 0; t < kTransfers; ++t) {
      // Chunked and close-framed bodies: the end is a last chunk or the peer's close.
      const auto framing = t % 2 == 0 ? fakes::BodyFraming::Chunked : fakes::BodyFraming::Close;
      fakes::ScriptedAnswer answer;
      answer.bytes(fakes::http_head(200, {}, framing));
      for (int p = 0; p < kPieces; ++p) {
        const std::string piece = "piece-" + std::to_string(p) + ";";
        answer.pause(3ms).bytes(framing == fakes::BodyFraming::Chunked ? fakes::http_chunk(piece) : piece);
      }
      if (framing == fakes::BodyFraming::Chunked) answer.bytes(std::string(fakes::kLastChunk));
      server->answer(std::move(answer));
    }
    const auto executor = co_await asio::this_coro::executor;
    net::HttpClient client(executor);
    auto finished = std::make_shared<Finished>(executor, kTransfers);
    auto bodies = std::make_shared<std::vector<std::string>>(kTransfers);
    for (int t = 0; t < kTransfers; ++t) {
      asio::co_spawn(
          executor,
          [&client, finished, bodies, t,
           url = server->base_url() + "/chat/completions"]() -> asio::awaitable<void> {
            auto response = co_await client.send(post(url, "{}", kHangGuard));
            (*bodies)[t] = response ? response->body : "failed: " + response.error().message;
            finished->one();
          },
          asio::detached);
    }
    co_await finished->wait();
    for (const auto& body : *bodies) EXPECT_EQ(body, expected);
    server->stop();
  });
}

TEST(HttpClientWatch, UploadsLargerThanTheSocketBuffersWaitForRoomAndArriveWhole) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    net::Router router;
    router.add("POST", "/size", [](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
      co_return net::HttpResponse::text(
          200, std::to_string(request.body.size()) + ":" + std::to_string(request.body.find('b')));
    });
    const auto executor = co_await asio::this_coro::executor;
    auto server = serve(executor, std::move(router));
    const std::string url = "http://" + server->address().text() + "/size";
    net::HttpClient client(executor);
    constexpr int kUploads = 3;
    auto finished = std::make_shared<Finished>(executor, kUploads);
    auto answers = std::make_shared<std::vector<std::string>>(kUploads);
    for (int u = 0; u < kUploads; ++u) {
      asio::co_spawn(
          executor,
          [&client, finished, answers, u, url]() -> asio::awaitable<void> {
            // A body of 'a' with one 'b' near its end, so that a piece lost or repeated shows.
            std::string body((std::size_t{3} << 20) + u, 'a');
            body[body.size() - 10] = 'b';
            auto response = co_await client.send(post(url, std::move(body), kHangGuard));
            (*answers)[u] = response ? response->body : "failed: " + response.error().message;
            finished->one();
          },
          asio::detached);
    }
    co_await finished->wait();
    for (int u = 0; u < kUploads; ++u) {
      const std::size_t size = (std::size_t{3} << 20) + u;
      EXPECT_EQ((*answers)[u], std::to_string(size) + ":" + std::to_string(size - 10));
    }
    server->stop();
  });
}

// Kept-alive connections go idle between requests (their sockets stay registered), and answers that
// end with a close free socket numbers that the next connection takes again.
TEST(HttpClientWatch, IdleConnectionsComeBackAndClosedSocketNumbersAreTakenAgain) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    net::Router router;
    router.add("POST", "/kept", [](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
      co_return net::HttpResponse::text(200, "kept:" + request.body);
    });
    const auto executor = co_await asio::this_coro::executor;
    auto server = serve(executor, std::move(router));
    auto closing = co_await fakes::FakeChatServer::start();
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; ++i)
      closing->answer(fakes::ScriptedAnswer().bytes(fakes::http_head(200) + "closed:" + std::to_string(i)));
    net::HttpClient client(executor);
    const std::string kept_url = "http://" + server->address().text() + "/kept";
    for (int i = 0; i < kRounds; ++i) {
      auto kept = co_await client.send(post(kept_url, std::to_string(i), kHangGuard));
      P2P_REQUIRE(kept.has_value());
      EXPECT_EQ(kept->body, "kept:" + std::to_string(i));
      auto closed = co_await client.send(post(closing->base_url() + "/x", "{}", kHangGuard));
      P2P_REQUIRE(closed.has_value());
      EXPECT_EQ(closed->body, "closed:" + std::to_string(i));
    }
    server->stop();
    closing->stop();
  });
}

// curl closes a connection it is still making without the close callback when its transfer ends (the
// caller gave up, or the connect time-out came): nothing may go on waiting on that socket, or the
// client and its executor stay busy for good. The next transfers take the freed numbers again.
TEST(HttpClientWatch, TransfersThatEndWhileTheirConnectionIsBeingMadeLeaveNothingWaiting) {
  p2p_test::run_async(
      []() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // A listener whose accept queue is full: a further connection stays half made.
        asio::ip::tcp::acceptor full(executor);
        full.open(asio::ip::tcp::v4());
        full.bind({asio::ip::make_address("127.0.0.1"), 0});
        full.listen(0);
        asio::ip::tcp::socket queued(executor);
        co_await queued.async_connect(full.local_endpoint(), asio::use_awaitable);
        const std::string stuck_url =
            "http://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/";

        net::Router router;
        router.add("POST", "/echo", [](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
          co_return net::HttpResponse::text(200, request.body);
        });
        auto server = serve(executor, std::move(router));
        net::HttpClient client(executor);
        for (const bool caller_gives_up : {true, false}) {
          const std::string label = caller_gives_up ? "the caller gives up" : "the connect time-out";
          auto request = post(stuck_url, "{}", 30s);
          if (!caller_gives_up) request.connect_timeout = 200ms;
          auto answer = co_await base::with_timeout(client.send(std::move(request)),
                                                    caller_gives_up ? 200ms : kHangGuard);
          EXPECT_FALSE(answer.has_value()) << label;
          auto echoed =
              co_await client.send(post("http://" + server->address().text() + "/echo", "again", kHangGuard));
          P2P_REQUIRE(echoed.has_value());
          EXPECT_EQ(echoed->body, "again") << label;
        }
        server->stop();
      },
      kHangGuard);
}

TEST(HttpClientWatch, DeadlinesThatMoveEitherWayStillEndTheirTransfers) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto late = co_await fakes::FakeChatServer::start();   // answers after a pause
    auto never = co_await fakes::FakeChatServer::start();  // never answers
    for (int i = 0; i < 2; ++i) {
      late->answer(fakes::ScriptedAnswer().pause(300ms).bytes(fakes::http_whole(200, "text/plain", "late")));
      never->answer(fakes::ScriptedAnswer().hang());
    }
    const auto executor = co_await asio::this_coro::executor;
    net::HttpClient client(executor);

    // An earlier deadline than the one the timer waits for: the short transfer ends on time while the
    // long one runs on.
    auto finished = std::make_shared<Finished>(executor, 1);
    auto long_answer = std::make_shared<std::string>();
    asio::co_spawn(
        executor,
        [&client, finished, long_answer, url = late->base_url() + "/a"]() -> asio::awaitable<void> {
          auto response = co_await client.send(post(url, "{}", kHangGuard));
          *long_answer = response ? response->body : "failed: " + response.error().message;
          finished->one();
        },
        asio::detached);
    const auto started = std::chrono::steady_clock::now();
    auto short_one = co_await client.send(post(never->base_url() + "/b", "{}", 100ms));
    P2P_REQUIRE(!short_one.has_value());
    EXPECT_EQ(short_one.error().kind, base::ErrorKind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHangGuard / 2);  // not the long one's deadline
    co_await finished->wait();
    EXPECT_EQ(*long_answer, "late");

    // A later deadline than one the timer was set for: the timer, ending early, is set on to it.
    auto quick = co_await client.send(post(late->base_url() + "/c", "{}", kHangGuard));
    P2P_REQUIRE(quick.has_value());
    EXPECT_EQ(quick->body, "late");
    auto later = co_await client.send(post(never->base_url() + "/d", "{}", 200ms));
    P2P_REQUIRE(!later.has_value());
    EXPECT_EQ(later.error().kind, base::ErrorKind::Timeout);
    late->stop();
    never->stop();
  });
}

}  // namespace http_client_watch_test
