// An exchange read as it arrives: the head before the body, each piece when it comes, waits with
// a limit, and the texts of transport failures before and after the head.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <thread>

#include "base/runtime.hpp"
#include "fakes/fake_chat_server.hpp"
#include "net/http_client.hpp"
#include "p2p/loopback_harness.hpp"

namespace http_exchange_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::HttpEvent;

// The tests share this request and leave its timeout at the default of HttpClientRequest. A test
// that needs a short bound sets request.timeout on the returned copy before it opens the exchange.
net::HttpClientRequest post(const std::string& url) {
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = url;
  request.body = "{}";
  return request;
}

TEST(HttpExchange, HeadFirstThenEachPieceAsItArrivesThenTheEndAgainAndAgain) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // The two pauses of 300 ms keep the head, "one" and "two" from reaching the client in a single
    // read. The last chunk is written together with "two", so the end of the body arrives with
    // data and still has to come out as an event of its own.
    server->answer(fakes::ScriptedAnswer()
                       .bytes(fakes::http_head(200, {{"X-Kind", "slow"}}, fakes::BodyFraming::Chunked))
                       .pause(300ms)
                       .bytes(fakes::http_chunk("one"))
                       .pause(300ms)
                       .bytes(fakes::http_chunk("two") + std::string(fakes::kLastChunk)));
    const auto executor = co_await asio::this_coro::executor;
    net::HttpClient client(executor);
    auto exchange = client.open(post(server->base_url() + "/chat/completions"));
    // The result has two layers: the outer one is empty on a failure, the inner one when the limit
    // passed with nothing to report. Both must be checked before the event is read, hence the test
    // of event and then *event.
    auto event = co_await exchange.next(2s);
    P2P_REQUIRE(event && *event);
    EXPECT_EQ((*event)->kind, HttpEvent::Kind::Head);
    EXPECT_EQ((*event)->status, 200u);
    EXPECT_EQ((*event)->headers.find("x-kind").value_or(""), "slow");
    // The 100 ms run out inside the first 300 ms pause. An expired wait is no failure and does not
    // use up the exchange: the loop below goes on with it and still gets both pieces.
    event = co_await exchange.next(100ms);  // the body is still paused
    P2P_REQUIRE(event.has_value());
    EXPECT_FALSE(event->has_value());
    std::string body;
    int ends = 0;
    // The second round after End checks that asking again gives End again, not an error or an
    // empty wait. The "|" added to each piece keeps the boundaries visible: two chunks handed over
    // as one would give "onetwo|".
    while (ends < 2) {
      event = co_await exchange.next(2s);
      P2P_REQUIRE(event && *event);
      if ((*event)->kind == HttpEvent::Kind::End) {
        ++ends;
      } else {
        EXPECT_EQ((*event)->kind, HttpEvent::Kind::Data);
        body += (*event)->data + "|";
      }
    }
    EXPECT_EQ(body, "one|two|");
    server->stop();
  });
}

TEST(HttpExchange, FailuresBeforeTheHeadNameTheRequest) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    // The scripts are used in the order of the requests: the hang serves the first exchange, the
    // broken body the second. The third request goes to another port and needs no script.
    server->answer(fakes::ScriptedAnswer().hang());
    // A chunk size is hexadecimal, so "10" promises 16 bytes while "short" brings 5. When the
    // script ends there, the body is incomplete and the exchange has to fail after its head.
    server->answer(fakes::ScriptedAnswer()
                       .bytes(fakes::http_head(200, {}, fakes::BodyFraming::Chunked))
                       .bytes("10\r\nshort"));
    const auto executor = co_await asio::this_coro::executor;
    net::HttpClient client(executor);
    const std::string url = server->base_url() + "/chat/completions";

    auto request = post(url);
    // The request's own 300 ms expire long before the 5 s given to next(), so the wait ends with
    // an error and not with an empty event.
    request.timeout = 300ms;
    auto silent = client.open(std::move(request));
    auto event = co_await silent.next(5s);
    P2P_REQUIRE(!event.has_value());
    EXPECT_EQ(event.error().kind, base::ErrorKind::Timeout);
    EXPECT_TRUE(
        event.error().message.starts_with("error sending request for url (" + url + "): Operation timed out"))
        << event.error().message;

    auto cut = client.open(post(url));
    event = co_await cut.next(5s);
    P2P_REQUIRE(event && *event);
    EXPECT_EQ((*event)->kind, HttpEvent::Kind::Head);
    // The five bytes that did arrive may be handed out before the failure, so Data events are
    // accepted in whatever number. The loop leaves only on an error; an End or an expired wait
    // would break the requirement.
    for (;;) {
      event = co_await cut.next(5s);
      if (!event) break;
      P2P_REQUIRE(*event && (*event)->kind == HttpEvent::Kind::Data);
    }
    // Once a head has been received, the text must not claim that sending the request failed.
    EXPECT_EQ(event.error().message.find("error sending request"), std::string::npos)
        << event.error().message;

    auto refused = client.open(post("http://127.0.0.1:1/x"));
    event = co_await refused.next(5s);
    P2P_REQUIRE(!event.has_value());
    // Only the prefix with the URL is compared; the reason after the colon is left open.
    EXPECT_TRUE(event.error().message.starts_with("error sending request for url (http://127.0.0.1:1/x): "))
        << event.error().message;
    server->stop();
  });
}

TEST(HttpExchange, DroppingAnExchangeLeavesTheConnection) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    server->answer(fakes::ScriptedAnswer().hang());
    const auto executor = co_await asio::this_coro::executor;
    net::HttpClient client(executor);
    asio::steady_timer timer(executor);
    {
      auto exchange = client.open(post(server->base_url() + "/chat/completions"));
      // Waiting until the server has recorded the request puts the drop in the middle of a
      // transfer, not before the connection exists.
      while (server->requests().empty()) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      auto event = co_await exchange.next(50ms);
      P2P_REQUIRE(event && !*event);  // still nothing
    }
    // The exchange ended with the block above while the client is still alive, so the close seen
    // here comes from dropping the exchange alone. The loop allows 3000 waits of 10 ms, about 30
    // s.
    for (int i = 0; i < 3000 && server->clients_left() == 0; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(server->clients_left(), 1u);
    server->stop();
  });
}

// A client whose runtime stops while an exchange is under way, dropped then (its close never runs):
// the transfer goes with the client, and with it the connection.
TEST(HttpExchange, AClientDroppedAfterItsRuntimeStoppedLetsItsTransferAndConnectionGo) {
  // The server has a runtime of its own, so it goes on running and can notice the disconnect after
  // the client's runtime has stopped.
  base::Runtime server_side;
  auto server =
      asio::co_spawn(server_side.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
  server->answer(fakes::ScriptedAnswer().hang());
  {
    base::Runtime client_side;
    auto client = std::make_shared<net::HttpClient>(client_side.executor());
    // The optional lets reset() destroy the exchange at a chosen moment, after the runtime has
    // stopped and before the client is released.
    std::optional<net::HttpExchange> exchange(client->open(post(server->base_url() + "/chat/completions")));
    while (server->requests().empty()) std::this_thread::yield();
    // After stop() and join() no thread of this runtime runs handlers any more, so the two resets
    // below cannot count on posted work being carried out.
    client_side.stop();
    client_side.join();
    exchange.reset();
    client.reset();
  }  // the runtime goes, and the client's last handler with it
  EXPECT_TRUE(server->wait_for_clients_left(1, std::chrono::seconds(90)));
  // The server is stopped on its own executor, and get() holds the test until that has happened,
  // before server_side is destroyed.
  asio::co_spawn(
      server_side.executor(),
      [s = server]() -> asio::awaitable<void> {
        s->stop();
        co_return;
      },
      asio::use_future)
      .get();
}

}  // namespace http_exchange_test
