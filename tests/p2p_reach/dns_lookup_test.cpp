// Reaching a node by its id alone through DNS: TXT records under the DNS origin, read
// from a DNS server of the test's own on loopback.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

#include "base/async.hpp"
#include "fakes/fake_dns_server.hpp"
#include "fakes/fake_record_server.hpp"
#include "p2p/address_record.hpp"
#include "p2p/internal/discovery.hpp"
#include "p2p/internal/dns_lookup.hpp"
#include "p2p/loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;
using fakes::FakeDnsServer;
using p2p::Endpoint;

// Looks nodes up through TXT records that the tests place themselves in a DNS server on loopback.
// A record is signed, turned into text and stored under a name made from the node id and this
// origin; the resolver asks for that name, picks out the text it can use and applies the same
// checks as for a record server. Server and resolver must therefore use the same origin. The tests
// cover the form of the name, a full dial, which records are refused, and a DNS server that stays
// silent.
constexpr const char* kOrigin = "nodes.tilvaron.test";

// Names the test's server explicitly, so queries go to it and not to the system's resolvers.
p2p::DiscoverySettings dns_settings(const FakeDnsServer& dns) {
  p2p::DiscoverySettings settings;
  settings.services = {{p2p::DiscoveryKind::DnsLookup, kOrigin}};
  settings.dns_servers = {dns.address()};
  return settings;
}

// The key number sets both the id and the signature, so a record made with key 2 is valid in
// itself and is refused only when found under another node's name.
base::Bytes signed_record(std::uint8_t key, std::vector<p2p::SocketAddr> direct, std::uint64_t timestamp) {
  p2p::AddressRecord record;
  record.node_id = test_key(key).public_key();
  record.direct = std::move(direct);
  record.timestamp_us = timestamp;
  return p2p::encode_signed_record(record, test_key(key));
}

TEST(DnsDiscovery, NamesAreValidDnsLabels) {
  // The origin's final dot is dropped: the name must end in .example.org without one.
  const auto name = p2p::dns_record_name(test_key(1).public_key(), "example.org.");
  ASSERT_TRUE(name.starts_with("_tilvaron."));
  ASSERT_TRUE(name.ends_with(".example.org"));
  // Cuts out the middle: 10 characters of prefix and 12 of ".example.org" are taken off.
  const auto label = name.substr(10, name.size() - 10 - 12);
  // A 32-byte id has 256 bits; at 5 bits a character that makes 52. Hex would take 64, one more
  // than the 63 a DNS label may hold.
  EXPECT_EQ(label.size(), 52u);
  EXPECT_EQ(label.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  // The two origins differ just by the final dot, so the difference in the names comes from the
  // key.
  EXPECT_NE(p2p::dns_record_name(test_key(2).public_key(), "example.org"), name);
}

TEST(DnsDiscovery, DialByIdAloneThroughTheDnsServer) {
  run_async([]() -> asio::awaitable<void> {
    auto dns = co_await FakeDnsServer::start();
    auto b = co_await bind_endpoint(1);
    const auto direct = p2p::SocketAddr::v4_addr({127, 0, 0, 1}, b.port());
    // A name can hold unrelated TXT texts; the resolver has to pass over the first one and find
    // the record behind it.
    dns->set_txt(p2p::dns_record_name(b.node_id(), kOrigin),
                 {"v=spf1 -all", p2p::dns_record_text(signed_record(1, {direct}, p2p::record_clock_now()))});

    auto config = test_config(2);
    config.discovery = dns_settings(*dns);
    auto a = co_await bind_endpoint(std::move(config));
    auto [dialled, accepted] =
        co_await (a.connect(*p2p::node_address_from_id(b.node_id()), kAlpn) && b.accept());
    P2P_REQUIRE(dialled.has_value());
    P2P_REQUIRE(accepted.has_value());
    EXPECT_EQ(dialled->remote_node_id(), b.node_id());
    auto out = co_await dialled->open_bi();
    P2P_REQUIRE(out.has_value());
    P2P_REQUIRE(co_await out->send.write_all(base::as_bytes("ping")));
    auto in = co_await accepted->accept_bi();
    P2P_REQUIRE(in.has_value());
    auto got = co_await in->recv.read_exact(4);
    P2P_REQUIRE(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
    // Shows that the address came through DNS. A lower bound, since one lookup may send more than
    // one query.
    EXPECT_GE(dns->query_count(), 1u);
    co_await a.close();
    co_await b.close();
    dns->stop();
  });
}

TEST(DnsDiscovery, AResolverUsesOnlySignedFreshNewerRecords) {
  run_async([]() -> asio::awaitable<void> {
    auto dns = co_await FakeDnsServer::start();
    auto discovery =
        std::make_unique<p2p::internal::Discovery>(co_await asio::this_coro::executor, dns_settings(*dns));
    const auto id = test_key(1).public_key();
    const auto name = p2p::dns_record_name(id, kOrigin);
    const std::uint64_t now = p2p::record_clock_now();
    const std::vector<p2p::SocketAddr> one = {p2p::SocketAddr::v4_addr({127, 0, 0, 1}, 4000)};
    // Enough addresses that the TXT record spans several strings.
    std::vector<p2p::SocketAddr> many;
    // One TXT string holds at most 255 bytes; the 30 IPs alone take 30 * 16 = 480, so the record
    // has to be split and joined again.
    for (std::uint16_t port = 1; port <= 30; ++port) {
      std::array<std::uint8_t, 16> ip{};
      ip[0] = 0xfd;
      ip[15] = static_cast<std::uint8_t>(port);
      many.push_back(p2p::SocketAddr::v6_addr(ip, port));
    }
    auto tampered = signed_record(1, one, now);
    tampered[45] ^= 0x01;
    const auto three_hours = std::uint64_t{3} * 3600 * 1'000'000;
    struct Step {
      const char* name;
      std::vector<std::string> texts;
      std::size_t usable_addresses;  // 0: refused
    };
    // Run in this order against one resolver: the fresh record sets the mark that the older one
    // fails and the newer one passes. The newer record holds 1 address where the fresh one held
    // 30, so the count also shows which record was used.
    const std::vector<Step> steps = {
        {"no record", {}, 0},
        {"not one of ours", {"hello"}, 0},
        {"tampered", {p2p::dns_record_text(tampered)}, 0},
        {"signed by another node", {p2p::dns_record_text(signed_record(2, one, now))}, 0},
        {"stale", {p2p::dns_record_text(signed_record(1, one, now - three_hours))}, 0},
        {"fresh, in several strings", {p2p::dns_record_text(signed_record(1, many, now))}, many.size()},
        {"an older one replayed", {p2p::dns_record_text(signed_record(1, one, now - 1000))}, 0},
        {"a newer one", {p2p::dns_record_text(signed_record(1, one, now + 1000))}, 1},
    };
    for (const auto& step : steps) {
      if (!step.texts.empty()) dns->set_txt(name, step.texts);
      auto resolved = co_await discovery->resolve(id);
      // Zero can stand for a refusal because each usable record here has at least one address.
      EXPECT_EQ(resolved ? resolved->direct.size() : 0u, step.usable_addresses) << step.name;
    }
    discovery.reset();
    dns->stop();
  });
}

TEST(DnsDiscovery, ASilentDnsServerDelaysNothingOnceARecordServerAnswers) {
  run_async([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // A DNS server that never answers.
    asio::ip::udp::socket silent(executor, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto records = co_await fakes::FakeRecordServer::start();
    const auto id = test_key(1).public_key();
    // Filed directly, without an endpoint: the test only resolves and never dials.
    records->set_record(
        p2p::node_id_hex(id),
        signed_record(1, {p2p::SocketAddr::v4_addr({127, 0, 0, 1}, 4000)}, p2p::record_clock_now()));
    p2p::DiscoverySettings settings;
    // The silent DNS service comes first, so a resolver that took them in turn would wait on it.
    settings.services = {{p2p::DiscoveryKind::DnsLookup, kOrigin},
                         {p2p::DiscoveryKind::PkarrResolver, records->base_url()}};
    // The socket is bound but never read: queries are delivered and get neither a reply nor an
    // error, so the lookup can only wait.
    settings.dns_servers = {"127.0.0.1:" + std::to_string(silent.local_endpoint().port())};
    auto discovery = std::make_unique<p2p::internal::Discovery>(executor, settings);
    // Well inside one DNS try.
    auto resolved = co_await base::with_timeout(discovery->resolve(id), p2p::internal::kDnsTryTimeout / 2);
    // Two layers: the outer result says that the lookup ended in time, the inner one that it found
    // a usable record.
    P2P_REQUIRE(resolved.has_value());
    EXPECT_TRUE(resolved->has_value());
    discovery.reset();
    silent.close();
    records->stop();
  });
}

}  // namespace
