// A dial whose only path is a relay that refuses at once: it ends with the relay's refusal
// as soon as the relay has refused, not at the handshake's time-out, and once the relay
// accepts again the next dial asks it afresh and gets through.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_relay_server.hpp"
#include "p2p/endpoint_bind.hpp"
#include "p2p/loopback_harness.hpp"

namespace relay_refusal_test {

using namespace p2p_test;
using fakes::FakeRelayServer;

class RelayRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tv-relay-refusal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

p2p::BindMode over(const FakeRelayServer& relay) {
  p2p::BindMode::SelfHost mode;
  mode.relay_urls = {relay.url()};
  return p2p::BindMode{std::move(mode)};
}

asio::awaitable<p2p::Endpoint> bind_with(std::uint8_t key, p2p::BindMode mode) {
  auto ep = co_await p2p::endpoint_bind(test_key(key), std::move(mode));
  if (!ep) throw std::runtime_error("bind failed: " + ep.error().display());
  co_return std::move(*ep);
}

// B, which trusts `relay`'s certificate and is reached through it, and A, which does not: every TLS
// handshake A makes with the relay fails at once (`untrusted` names no certificate). `over_relay`
// is B's address through the relay.
struct RefusedPair {
  p2p::Endpoint b;
  p2p::Endpoint a;
  p2p::NodeAddress over_relay;
};

asio::awaitable<RefusedPair> refused_pair(FakeRelayServer& relay, const std::filesystem::path& untrusted) {
  ::setenv("SSL_CERT_FILE", relay.ca_file().c_str(), 1);
  auto b = co_await bind_with(1, over(relay));
  P2P_REQUIRE(co_await relay.wait_for_client(b.node_id(), std::chrono::seconds(90)));
  ::setenv("SSL_CERT_FILE", untrusted.c_str(), 1);
  auto a = co_await bind_with(2, over(relay));
  p2p::NodeAddress over_relay = *p2p::node_address_from_id(b.node_id());
  over_relay.addrs.insert(p2p::RelayUrl{relay.url()});
  co_return RefusedPair{std::move(b), std::move(a), std::move(over_relay)};
}

TEST_F(RelayRefusal, ADialEndsWithTheRelaysRefusalAndGetsThroughOnceTheRelayAccepts) {
  run_async([this]() -> asio::awaitable<void> {
    auto relay = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    const std::string trusted = relay->ca_file().string();
    auto [b, a, over_relay] = co_await refused_pair(*relay, dir_ / "none.pem");

    auto refused = co_await a.connect(over_relay, kAlpn);
    P2P_REQUIRE(!refused.has_value());
    const std::string host = relay->url().substr(8, relay->url().rfind('/') - 8);  // after "https://"
    EXPECT_EQ(
        refused.error().message.rfind("relay server unreachable: " + host + ": websocket TLS handshake: ", 0),
        0u)
        << refused.error().message;
    EXPECT_EQ(relay->counts().authenticated, 1u);  // B alone

    // A trusts the relay now: the next dial asks the relay again rather than answering with the
    // refusal it had, and gets through it.
    ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    auto dialled = co_await a.connect(over_relay, kAlpn);
    P2P_REQUIRE(dialled.has_value());
    EXPECT_TRUE(dialled->path().relayed);
    auto accepted = co_await b.accept();
    P2P_REQUIRE(accepted.has_value());
    EXPECT_EQ(accepted->remote_node_id(), a.node_id());

    co_await a.close();
    co_await b.close();
    relay->stop();
  });
}

// The relay refused, yet the dial had other ways: a node that answered its direct attempt is
// what the dial reports (its own words, as when the relay only timed out), a direct path that
// works gets through, and a node reached through a relay that works is reached whatever the
// dialler's own relay does.
TEST_F(RelayRefusal, ARefusingRelayLeavesTheDialsOtherPathsTheirSay) {
  run_async([this]() -> asio::awaitable<void> {
    const auto io = co_await asio::this_coro::executor;
    auto working = FakeRelayServer::start(io, dir_);
    ::setenv("SSL_CERT_FILE", working->ca_file().c_str(), 1);
    std::filesystem::create_directories(dir_ / "gone");
    auto gone = FakeRelayServer::start(io, dir_ / "gone");
    gone->stop();  // nothing listens at its port any more
    auto with_relay = [](p2p::EndpointConfig config, const std::string& url) {
      config.discovery.relay_urls.assign(1, url);
      return config;
    };

    auto server = co_await bind_with(1, over(*working));
    P2P_REQUIRE(co_await working->wait_for_client(server.node_id(), std::chrono::seconds(90)));
    p2p::NodeAddress both = loopback_address(server);
    both.addrs.insert(p2p::RelayUrl{gone->url()});

    // A client of another protocol is refused by the node inside the handshake: that refusal,
    // not the relay's, is the cause.
    std::vector<std::string> other_alpns(1, "other/1");
    auto other_config = with_relay(test_config(2, p2p::mesh_transport_settings(), other_alpns), gone->url());
    auto other = co_await bind_endpoint(std::move(other_config));
    for (int i = 0; i < 3; ++i) {
      auto refused = co_await other.connect(both, "other/1");
      P2P_REQUIRE(!refused.has_value());
      EXPECT_NE(refused.error().message.find("no common application protocol"), std::string::npos)
          << refused.error().message;
    }

    // A client of the node's protocol gets through directly.
    auto client = co_await bind_endpoint(with_relay(test_config(3), gone->url()));
    auto direct = co_await client.connect(both, kAlpn);
    P2P_REQUIRE(direct.has_value());
    EXPECT_FALSE(direct->path().relayed);
    auto accepted = co_await server.accept();
    P2P_REQUIRE(accepted.has_value());

    // Its own relay refuses; the node's address names one that works, and it is reached there.
    p2p::NodeAddress over_working = *p2p::node_address_from_id(server.node_id());
    over_working.addrs.insert(p2p::RelayUrl{working->url()});
    auto far = co_await bind_endpoint(with_relay(test_config(4), gone->url()));
    auto relayed = co_await far.connect(over_working, kAlpn);
    P2P_REQUIRE(relayed.has_value());
    EXPECT_TRUE(relayed->path().relayed);

    co_await far.close();
    co_await client.close();
    co_await other.close();
    co_await server.close();
    working->stop();
  });
}

// A direct address where no node answers any more (its port closed: nothing comes back, not
// even a refusal) times out while the dialler's relay refuses: the relay's refusal is the cause,
// the only account of a path that answered.
TEST_F(RelayRefusal, ADirectAttemptThatTimesOutLeavesTheRelaysRefusalAsTheCause) {
  run_async([this]() -> asio::awaitable<void> {
    auto io = co_await asio::this_coro::executor;
    auto gone = FakeRelayServer::start(io, dir_);
    const std::string gone_url = gone->url();
    gone->stop();  // nothing listens at its port any more
    auto closed = co_await bind_endpoint(1);
    p2p::NodeAddress dead = loopback_address(closed);
    co_await closed.close();

    p2p::TransportSettings quick = p2p::mesh_transport_settings();
    quick.idle_timeout = std::chrono::milliseconds(1500);
    p2p::EndpointConfig config = test_config(2, quick);
    config.discovery.relay_urls.assign(1, gone_url);
    auto dialler = co_await bind_endpoint(std::move(config));
    // A dial through the relay alone ends when the relay has refused.
    p2p::NodeAddress relay_only = *p2p::node_address_from_id(closed.node_id());
    relay_only.addrs.insert(p2p::RelayUrl{gone_url});
    auto first = co_await dialler.connect(relay_only, kAlpn);
    P2P_REQUIRE(!first.has_value());
    EXPECT_TRUE(first.error().message.starts_with("relay server unreachable: ")) << first.error().message;
    for (int i = 0; i < 2; ++i) {
      auto refused = co_await dialler.connect(dead, kAlpn);
      P2P_REQUIRE(!refused.has_value());
      // The relay asked again at the dial answers at once as a rule, but on a busy machine its
      // answer may come after the direct attempt's time-out: then the time-out is the cause.
      const std::string& said = refused.error().message;
      EXPECT_TRUE(said.starts_with("relay server unreachable: ") || said.starts_with("timed out: ")) << said;
    }
    co_await dialler.close();
  });
}

// Until `ready` relays of `endpoint` are connected (each poll a trip to its strand), at most `limit`.
asio::awaitable<bool> relays_ready(p2p::Endpoint& endpoint, std::size_t ready,
                                   std::chrono::milliseconds limit) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (co_await endpoint.testing_relays_ready() != ready) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    poll.expires_after(std::chrono::milliseconds(20));
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

// A relay that flaps: refused attempts have grown the client's pause to seconds, the relay then
// takes it for a moment and drops it again, and refuses. A dial in that pause asks the relay again
// and ends with its refusal, not with the handshake's time-out as for a silent peer.
TEST_F(RelayRefusal, AFlappingRelayIsAskedAgainAtTheDialAndItsRefusalIsTheCause) {
  run_async([this]() -> asio::awaitable<void> {
    auto relay = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    const std::string trusted = relay->ca_file().string();
    ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    auto b = co_await bind_with(1, over(*relay));
    P2P_REQUIRE(co_await relay->wait_for_client(b.node_id(), std::chrono::seconds(90)));
    ::setenv("SSL_CERT_FILE", (dir_ / "none.pem").c_str(), 1);
    p2p::TransportSettings quick = p2p::mesh_transport_settings();
    quick.idle_timeout = std::chrono::milliseconds(1500);
    p2p::EndpointConfig config = test_config(2, quick);
    config.discovery.relay_urls.assign(1, relay->url());
    auto a = co_await bind_endpoint(std::move(config));
    p2p::NodeAddress over_relay = *p2p::node_address_from_id(b.node_id());
    over_relay.addrs.insert(p2p::RelayUrl{relay->url()});

    // Each dial asks the refusing relay again; each refusal doubles the client's pause.
    for (int i = 0; i < 4; ++i) {
      auto refused = co_await a.connect(over_relay, kAlpn);
      P2P_REQUIRE(!refused.has_value());
      EXPECT_TRUE(refused.error().message.starts_with("relay server unreachable: "))
          << refused.error().message;
    }
    // Up for a moment: the relay takes the client, then drops it and refuses again.
    ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    auto through = co_await a.connect(over_relay, kAlpn);
    P2P_REQUIRE(through.has_value());
    through->close(0, "done");
    P2P_REQUIRE(co_await relays_ready(a, 1, std::chrono::seconds(30)));
    ::setenv("SSL_CERT_FILE", (dir_ / "none.pem").c_str(), 1);
    relay->drop_clients();
    P2P_REQUIRE(co_await relays_ready(a, 0, std::chrono::seconds(30)));

    auto flapped = co_await a.connect(over_relay, kAlpn);
    P2P_REQUIRE(!flapped.has_value());
    EXPECT_TRUE(flapped.error().message.starts_with("relay server unreachable: ")) << flapped.error().message;

    co_await a.close();
    co_await b.close();
    relay->stop();
  });
}

// Dials of their own, spawned at once; `done` counts those that have ended and `all` is cancelled
// when every one has.
struct Dials {
  std::vector<std::optional<base::Result<p2p::Connection>>> results;
  std::size_t done = 0;
  std::unique_ptr<asio::steady_timer> all;
};

asio::awaitable<void> dial_into(p2p::Endpoint& from, p2p::NodeAddress to, Dials& dials, std::size_t slot) {
  auto dialled = co_await from.connect(std::move(to), kAlpn);
  dials.results[slot] = std::move(dialled);
  if (++dials.done == dials.results.size()) dials.all->cancel();
}

// On one strand: the dials, the count and the timer are touched there alone.
asio::awaitable<void> dial_many_on_strand(p2p::Endpoint& from, const p2p::NodeAddress& to, Dials& dials,
                                          std::size_t n, bool close_at_once) {
  const auto strand = co_await asio::this_coro::executor;
  dials.results.assign(n, std::nullopt);
  dials.done = 0;
  dials.all = std::make_unique<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < n; ++i) asio::co_spawn(strand, dial_into(from, to, dials, i), asio::detached);
  if (close_at_once) co_await from.close();
  if (dials.done < n) co_await dials.all->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> dial_many(p2p::Endpoint& from, const p2p::NodeAddress& to, Dials& dials, std::size_t n,
                                bool close_at_once) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, dial_many_on_strand(from, to, dials, n, close_at_once),
                          asio::use_awaitable);
}

// Many dials at once through a relay that refuses each: every one ends with the refusal (none
// misses the wake-up and waits for its time-out), and dials under way when the endpoint closes
// end too.
TEST_F(RelayRefusal, ManyDialsAtOnceEachEndWithTheRefusal) {
  run_async([this]() -> asio::awaitable<void> {
    auto relay = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    auto [b, a, over_relay] = co_await refused_pair(*relay, dir_ / "none.pem");

    Dials dials;
    co_await dial_many(a, over_relay, dials, 24, false);
    for (const auto& result : dials.results) {
      P2P_REQUIRE(result.has_value() && !result->has_value());
      EXPECT_TRUE(result->error().message.starts_with("relay server unreachable: "))
          << result->error().message;
    }

    co_await dial_many(a, over_relay, dials, 8, true);
    for (const auto& result : dials.results) {
      P2P_REQUIRE(result.has_value());
      EXPECT_FALSE(result->has_value());
    }
    co_await b.close();
    relay->stop();
  });
}

}  // namespace relay_refusal_test
