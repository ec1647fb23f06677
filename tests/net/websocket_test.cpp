// WebSocket connections over TLS and plain TCP: messages of every size arrive whole both
// ways, and the keep-alive ends a connection whose peer stays silent while one that answers
// its pings stays open.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fakes/fake_https_server.hpp"
#include "net/websocket.hpp"
#include "p2p/loopback_harness.hpp"

namespace websocket_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p_test::byte_pattern;
using p2p_test::run_async;
using namespace asio::experimental::awaitable_operators;

// A directory for the listener's test CA; clients trust it through SSL_CERT_FILE.
class WebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tv-ws-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    certificate_ = fakes::make_test_certificate(dir_);
    ::setenv("SSL_CERT_FILE", certificate_.ca_file.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs `body` on one strand, where the connections it makes live as well.
  void run_on_strand(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
    run_async([&]() -> asio::awaitable<void> {
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      auto op = body(strand);
      co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
    });
  }

  struct Pair {
    std::shared_ptr<net::WsListener> listener;
    std::shared_ptr<net::WsConnection> client;
    std::shared_ptr<net::WsConnection> server;
    void close() {
      client->close();
      server->close();
      listener->close();
    }
  };
  // A listener and one connection to it.
  asio::awaitable<Pair> connect(asio::any_io_executor strand, bool tls, net::WsOptions client_options,
                                net::WsOptions server_options) {
    std::optional<net::WsListener::Tls> keys;
    if (tls) keys = net::WsListener::Tls{certificate_.cert_pem, certificate_.key_pem};
    auto listener = net::WsListener::listen(strand, "127.0.0.1", 0, keys, server_options);
    P2P_REQUIRE(listener.has_value());
    Pair pair;
    pair.listener = *listener;
    const std::string url =
        std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(pair.listener->port()) + "/path";
    auto accepting = pair.listener->accept();
    auto dialling = net::WsConnection::connect(strand, url, client_options);
    auto both = co_await (std::move(accepting) && std::move(dialling));
    auto& [server, client] = both;
    P2P_REQUIRE(server.has_value());
    P2P_REQUIRE(client.has_value());
    pair.server = *server;
    pair.client = *client;
    EXPECT_EQ(pair.server->target(), "/path");
    co_return pair;
  }

  std::filesystem::path dir_;
  fakes::TestCertificate certificate_;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Around the frame header's length forms (125/126, 65535/65536), the 64 KiB chunks in which a
// client masks, the first read of a message (a frame's header and up to 1536 bytes of payload)
// and the largest message allowed; one byte more is refused. Each message is read into bytes of
// its own: the sizes go up and back down, so nothing of a larger message read before shows.
TEST_F(WebSocket, MessagesOfEverySizeArriveWholeBothWays) {
  std::vector<std::size_t> sizes = {0,       1,      125,           126,           127,      1535,
                                    1536,    1537,   65535,         65536,         65537,    2 * 65536,
                                    131071,  131073, 3 * 65536 - 1, 3 * 65536 + 7, 1u << 19, (1u << 20) - 1,
                                    1u << 20};
  const std::vector<std::size_t> up = sizes;
  sizes.insert(sizes.end(), up.rbegin() + 1, up.rend());
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    run_on_strand([&](asio::any_io_executor strand) -> asio::awaitable<void> {
      net::WsOptions options;
      auto pair = co_await connect(strand, tls, options, options);
      for (const std::size_t size : sizes) {
        const auto message = byte_pattern(size);
        P2P_REQUIRE(co_await pair.client->write(message));
        auto at_server = co_await pair.server->read();
        P2P_REQUIRE(at_server.has_value());
        EXPECT_TRUE(*at_server == message) << size;
        P2P_REQUIRE(co_await pair.server->write(message));
        auto at_client = co_await pair.client->read();
        P2P_REQUIRE(at_client.has_value());
        EXPECT_TRUE(*at_client == message) << size;
      }
      // The same sizes written back to back while the other side reads them.
      auto writes = [&]() -> asio::awaitable<bool> {
        for (const std::size_t size : sizes) {
          const auto message = byte_pattern(size);
          if (!co_await pair.client->write(message)) co_return false;
        }
        co_return true;
      };
      auto reads = [&]() -> asio::awaitable<std::size_t> {
        std::size_t whole = 0;
        for (const std::size_t size : sizes) {
          auto got = co_await pair.server->read();
          if (!got) break;
          whole += *got == byte_pattern(size) ? 1 : 0;
        }
        co_return whole;
      };
      const auto [wrote, read_whole] = co_await (writes() && reads());
      EXPECT_TRUE(wrote);
      EXPECT_EQ(read_whole, sizes.size());
      P2P_REQUIRE(co_await pair.client->write(byte_pattern((1u << 20) + 1)));
      EXPECT_FALSE((co_await pair.server->read()).has_value());
      pair.close();
    });
  }
}

// The client pings after half its idle limit in silence and gives up after the whole limit.
// A listener side that never reads never answers; one that reads does, and the connection
// outlasts several limits.
TEST_F(WebSocket, ASilentPeerTimesOutWhileOneThatAnswersPingsStays) {
  run_on_strand([&](asio::any_io_executor strand) -> asio::awaitable<void> {
    net::WsOptions client_options;
    // The answer to a ping has half the limit to arrive: room enough on a busy machine.
    client_options.idle_timeout = 2000ms;
    auto silent = co_await connect(strand, true, client_options, {});
    auto got = co_await silent.client->read();
    P2P_REQUIRE(!got.has_value());
    EXPECT_EQ(got.error().kind, base::ErrorKind::Timeout);
    EXPECT_EQ(got.error().message, "websocket read: timed out");
    silent.close();

    // Both sides read (a ping's answer arrives through a read) through two and a half idle
    // limits of silence; then each hears from the other.
    auto answering = co_await connect(strand, true, client_options, {});
    auto client_reads = answering.client->read();
    auto server_reads = answering.server->read();
    auto later = [](Pair pair) -> asio::awaitable<bool> {
      co_await pause(5000ms);
      const base::Bytes back = {'b', 'a', 'c', 'k'};
      const base::Bytes done = {'d', 'o', 'n', 'e'};
      auto sent_back = co_await pair.server->write(back);
      auto sent_done = co_await pair.client->write(done);
      co_return sent_back.has_value() && sent_done.has_value();
    };
    auto writes = later(answering);
    auto results = co_await (std::move(client_reads) && std::move(server_reads) && std::move(writes));
    const auto& [at_client, at_server, wrote] = results;
    EXPECT_TRUE(wrote);
    P2P_REQUIRE(at_client.has_value());
    EXPECT_TRUE(*at_client == (base::Bytes{'b', 'a', 'c', 'k'}));
    P2P_REQUIRE(at_server.has_value());
    EXPECT_TRUE(*at_server == (base::Bytes{'d', 'o', 'n', 'e'}));
    answering.close();
  });
}

}  // namespace websocket_test
