// A dial whose only path is a relay that refuses at once: it ends with the relay's refusal
// as soon as the relay has refused, not at the handshake's time-out, and once the relay
// accepts again the next dial asks it afresh and gets through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

TEST_F(RelayRefusal, ADialEndsWithTheRelaysRefusalAndGetsThroughOnceTheRelayAccepts) {
  run_async([this]() -> asio::awaitable<void> {
    auto relay = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    const std::string trusted = (dir_ / "ca.pem").string();
    // B trusts the relay's certificate and is reached through it.
    ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    auto b = co_await bind_with(1, over(*relay));
    P2P_REQUIRE(co_await relay->wait_for_client(b.node_id(), std::chrono::seconds(90)));
    // A does not: every TLS handshake it makes with the relay fails at once.
    ::setenv("SSL_CERT_FILE", (dir_ / "none.pem").c_str(), 1);
    auto a = co_await bind_with(2, over(*relay));
    p2p::NodeAddress over_relay = *p2p::node_address_from_id(b.node_id());
    over_relay.addrs.insert(p2p::RelayUrl{relay->url()});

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

}  // namespace relay_refusal_test
