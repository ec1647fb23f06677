// Reaching a node by its id alone through signed-record discovery services: publishing,
// resolving, the records a resolver refuses, and what each bind mode contacts.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "base/async.hpp"
#include "fakes/fake_record_server.hpp"
#include "p2p/address_record.hpp"
#include "p2p/endpoint_bind.hpp"
#include "p2p/internal/discovery.hpp"
#include "p2p/loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;
using fakes::FakeRecordServer;
using p2p::BindMode;
using p2p::Endpoint;

// Binds endpoints against record servers on loopback and dials with nothing but a node id, so a
// connection shows that publishing and resolving both worked. An endpoint files its signed record
// at the URLs of its mode; a dialler fetches the record by id, checks it and uses the addresses in
// it. Binding does not wait for the publish, so tests that rely on a filed record wait for it
// before they dial, alter it or count requests. Other tests put a listener that never answers in
// the server's place, to check time limits, cancelling and closing.
BindMode self_host(std::string pkarr_url) {
  BindMode::SelfHost mode;
  mode.pkarr_url = std::move(pkarr_url);
  return BindMode{std::move(mode)};
}

// Throws when the bind fails, so tests get an Endpoint and not a result. The number picks the key:
// binding twice with the same number gives the same node id.
asio::awaitable<Endpoint> bind_mode(std::uint8_t key, BindMode mode) {
  auto ep = co_await p2p::endpoint_bind(test_key(key), std::move(mode));
  if (!ep) throw std::runtime_error("bind failed: " + ep.error().display());
  co_return std::move(*ep);
}

// Carries no address, so a dial to it has to go through discovery.
p2p::NodeAddress by_id(const Endpoint& ep) { return *p2p::node_address_from_id(ep.node_id()); }

// Dials `server` by its id alone and accepts at the same time; the two sides then
// exchange a message each way on one stream.
asio::awaitable<void> dial_by_id_and_talk(Endpoint& client, Endpoint& server) {
  // Both operations run at once and the coroutine resumes when both have ended, so neither side
  // has to finish first.
  auto [dialled, accepted] = co_await (client.connect(by_id(server), kAlpn) && server.accept());
  P2P_REQUIRE(dialled.has_value());
  P2P_REQUIRE(accepted.has_value());
  EXPECT_EQ(dialled->remote_node_id(), server.node_id());
  EXPECT_EQ(accepted->remote_node_id(), client.node_id());
  auto out = co_await dialled->open_bi();
  P2P_REQUIRE(out.has_value());
  // Written before accept_bi is awaited: both ends live in this one coroutine, so nothing could
  // send the ping while it waits there.
  P2P_REQUIRE(co_await out->send.write_all(base::as_bytes("ping")));
  auto in = co_await accepted->accept_bi();
  P2P_REQUIRE(in.has_value());
  auto got = co_await in->recv.read_exact(4);
  P2P_REQUIRE(got.has_value());
  EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
  P2P_REQUIRE(co_await in->send.write_all(base::as_bytes("pong")));
  auto back = co_await out->recv.read_exact(4);
  P2P_REQUIRE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), "pong");
}

TEST(PkarrDiscovery, DialByIdAloneThroughTheRecordServer) {
  run_async([]() -> asio::awaitable<void> {
    auto records = co_await FakeRecordServer::start();
    auto b = co_await bind_mode(1, self_host(records->base_url()));
    // B files its record when it binds; it is signed and holds B's direct addresses.
    const auto filed = co_await records->wait_for_record(p2p::node_id_hex(b.node_id()));
    // Decoding under B's id checks the signature as well, so this shows that B made the record.
    auto record = p2p::decode_signed_record(filed, b.node_id());
    P2P_REQUIRE(record.has_value());
    EXPECT_NE(std::ranges::find(record->direct, p2p::SocketAddr::v4_addr({127, 0, 0, 1}, b.port())),
              record->direct.end());

    auto a = co_await bind_mode(2, self_host(records->base_url()));
    co_await dial_by_id_and_talk(a, b);
    co_await a.close();
    co_await b.close();
    records->stop();
  });
}

TEST(PkarrDiscovery, ATamperedRecordReachesNothing) {
  run_async([]() -> asio::awaitable<void> {
    auto records = co_await FakeRecordServer::start();
    auto b = co_await bind_mode(1, self_host(records->base_url()));
    const std::string id = p2p::node_id_hex(b.node_id());
    // B's own publish must have landed first; arriving later, it would replace the altered record.
    auto filed = co_await records->wait_for_record(id);
    filed[40] ^= 0x01;  // inside the time stamp
    records->set_record(id, filed);

    auto a = co_await bind_mode(2, self_host(records->base_url()));
    auto dialled = co_await a.connect(by_id(b), kAlpn);
    P2P_REQUIRE(!dialled.has_value());
    // A record that fails its check is treated like a missing one: the dial reports that no
    // address was found, not that a signature was bad.
    EXPECT_EQ(dialled.error().message, "no path to the node: discovery found no address for it");
    co_await a.close();
    co_await b.close();
    records->stop();
  });
}

// Drives the resolver without endpoints. One Discovery object serves all steps, because it
// remembers the newest time stamp it has accepted and judges later records by it.
TEST(PkarrDiscovery, AResolverUsesOnlySignedFreshNewerRecordsWithinTheBound) {
  run_async([]() -> asio::awaitable<void> {
    auto records = co_await FakeRecordServer::start();
    const auto key = test_key(1);
    const std::string id = p2p::node_id_hex(key.public_key());
    p2p::DiscoverySettings settings;
    settings.services = {{p2p::DiscoveryKind::PkarrResolver, records->base_url()}};
    auto discovery = std::make_unique<p2p::internal::Discovery>(co_await asio::this_coro::executor, settings);

    // Read once, so that the steps differ by exact amounts and two calls of made(now) carry the
    // same time stamp.
    const std::uint64_t now = p2p::record_clock_now();
    auto made = [&](std::uint64_t timestamp) {
      p2p::AddressRecord record;
      record.node_id = key.public_key();
      record.direct = {p2p::SocketAddr::v4_addr({127, 0, 0, 1}, 4000)};
      record.timestamp_us = timestamp;
      return p2p::encode_signed_record(record, key);
    };
    struct Step {
      const char* name;
      base::Bytes filed;
      bool usable;
    };
    auto tampered = made(now);
    // One flipped bit after signing is enough for the signature to fail.
    tampered[45] ^= 0x01;
    auto oversized = made(now);
    oversized.resize(p2p::kMaxRecordSize + 200, 0);
    // In microseconds: 3 * 3600 * 1,000,000 = 10,800,000,000, more than 32 bits hold, hence the
    // 64-bit first factor.
    const auto three_hours = std::uint64_t{3} * 3600 * 1'000'000;
    // The order matters. The refused records come first and must leave no mark; the fresh one then
    // sets the mark at now. After it, now - 1000 is refused although it is only a millisecond old,
    // now itself is still accepted, and now + 1000 moves the mark on.
    const std::vector<Step> steps = {
        {"nothing filed yet", {}, false},
        {"tampered", tampered, false},
        {"larger than the bound", oversized, false},
        {"signed by another node",
         p2p::encode_signed_record(p2p::AddressRecord{key.public_key(), {}, {}, now}, test_key(2)), false},
        {"stale", made(now - three_hours), false},
        {"fresh", made(now), true},
        {"an older one replayed", made(now - 1000), false},
        {"the same again", made(now), true},
        {"a newer one", made(now + 1000), true},
    };
    for (const auto& step : steps) {
      // An empty entry files nothing, so the first step asks a server that holds no record for
      // this id.
      if (!step.filed.empty()) records->set_record(id, step.filed);
      auto resolved = co_await discovery->resolve(key.public_key());
      EXPECT_EQ(resolved.has_value(), step.usable) << step.name;
    }
    discovery.reset();
    records->stop();
  });
}

TEST(PkarrDiscovery, ADeadServiceDelaysNothingOnceAnotherAnswers) {
  run_async([]() -> asio::awaitable<void> {
    auto records = co_await FakeRecordServer::start();
    // A service that takes connections and never answers.
    const auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back below for the URL. The system
    // completes connections to a listening socket without any accept call, so a request gets
    // connected and then waits.
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::tcp::acceptor dead(executor, loopback);
    const std::string dead_url =
        "http://127.0.0.1:" + std::to_string(dead.local_endpoint().port()) + "/pkarr";

    // B publishes to the working server alone; just the dialler knows the dead one.
    auto b = co_await bind_mode(1, self_host(records->base_url()));
    (void)co_await records->wait_for_record(p2p::node_id_hex(b.node_id()));
    BindMode::SelfHost both;
    // The dead service is listed first, so asking the services one after the other would use up
    // the time allowed below.
    both.pkarr_url = dead_url + "," + records->base_url();
    BindMode both_mode{both};  // named: g++ 12 frees brace temporaries of a co_await twice
    auto a = co_await bind_mode(2, std::move(both_mode));
    // Well inside the time a request to the dead service may take.
    auto dialled =
        co_await base::with_timeout(a.connect(by_id(b), kAlpn), p2p::internal::kDiscoveryRequestTimeout / 2);
    // The limit was half of one request's time-out, so success means the working server's answer
    // was used while the other request was still open.
    EXPECT_TRUE(dialled.has_value()) << dialled.error().message;
    dead.close();
    co_await a.close();
    co_await b.close();
    records->stop();
  });
}

TEST(PkarrDiscovery, CancellingADialEndsItsResolve) {
  run_async([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::tcp::acceptor dead(executor, loopback);
    const std::string dead_url =
        "http://127.0.0.1:" + std::to_string(dead.local_endpoint().port()) + "/pkarr";
    // No node with the dialled id is bound in this test; the dial just needs an id to look up.
    BindMode::SelfHost resolver_only;
    resolver_only.pkarr_url = dead_url;
    BindMode mode{resolver_only};
    auto a = co_await bind_mode(2, std::move(mode));
    // The dial waits on a service that never answers; the caller gives up long before the
    // request's own time-out, and nothing of the request is left running.
    const auto started = std::chrono::steady_clock::now();
    auto dialled =
        co_await base::with_timeout(a.connect(*p2p::node_address_from_id(test_key(1).public_key()), kAlpn),
                                    std::chrono::milliseconds(200));
    P2P_REQUIRE(!dialled.has_value());
    EXPECT_EQ(dialled.error().kind, base::ErrorKind::Timeout);
    // The request's own time-out could also end the dial with an error; the elapsed time shows
    // that the caller's 200 ms limit ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, p2p::internal::kDiscoveryRequestTimeout);
    co_await a.close();
    dead.close();
  });
}

TEST(PkarrDiscovery, ClosingEndsAPublishInFlight) {
  run_async([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    asio::ip::tcp::acceptor dead(executor, loopback);
    const std::string dead_url =
        "http://127.0.0.1:" + std::to_string(dead.local_endpoint().port()) + "/pkarr";
    // Returns although the publish gets no answer, which shows that binding does not wait for it.
    auto b = co_await bind_mode(1, self_host(dead_url));
    // The publish has reached the service, which never answers.
    asio::ip::tcp::socket taken(executor);
    // Once this accept completes, the publish has its connection. The socket is kept open until
    // after the close, so the request cannot end early because the peer hung up.
    co_await dead.async_accept(taken, asio::use_awaitable);
    // Half the request's time-out: a close that waited for the publish to run out would miss this
    // limit.
    auto closed = co_await base::with_timeout(b.close(), p2p::internal::kDiscoveryRequestTimeout / 2);
    EXPECT_TRUE(closed.has_value());
    taken.close();
    dead.close();
  });
}

TEST(BindModeReach, LanAndUnsetNatContactNoServiceAndReachNothingById) {
  run_async([]() -> asio::awaitable<void> {
    auto records = co_await FakeRecordServer::start();
    auto b = co_await bind_mode(1, self_host(records->base_url()));
    (void)co_await records->wait_for_record(p2p::node_id_hex(b.node_id()));
    // Taken after B's record has arrived, so B's own publish is not counted below.
    const std::size_t before = records->request_count();

    // Both rounds bind key 2, so the first endpoint is closed before the second takes the same id.
    for (auto mode : {BindMode{BindMode::Lan{}}, BindMode{BindMode::Nat{}}}) {
      auto a = co_await bind_mode(2, mode);
      EXPECT_TRUE(a.discovery().services.empty());
      EXPECT_TRUE(a.discovery().relay_urls.empty());
      auto dialled = co_await a.connect(by_id(b), kAlpn);
      EXPECT_FALSE(dialled.has_value());
      co_await a.close();
    }
    // Neither the two binds nor the two failed dials sent a request to the server, so there was no
    // publish and no lookup.
    EXPECT_EQ(records->request_count(), before);

    // Nat uses the services it is given as its defaults.
    p2p::set_nat_defaults({.relay_urls = {}, .pkarr_urls = {records->base_url()}, .dns_origin = {}});
    BindMode nat_mode{BindMode::Nat{}};
    auto nat = co_await bind_mode(3, std::move(nat_mode));
    // Cleared as soon as the bind is done, so later binds do not pick the defaults up. The dial
    // below still resolves through the server: the endpoint keeps the services it was bound with.
    p2p::set_nat_defaults({});
    (void)co_await records->wait_for_record(p2p::node_id_hex(nat.node_id()));
    co_await dial_by_id_and_talk(nat, b);
    co_await nat.close();
    co_await b.close();
    records->stop();
  });
}

TEST(BindModeReach, SelfHostPublishesToEachGivenUrlAndRefusesABadOne) {
  run_async([]() -> asio::awaitable<void> {
    auto first = co_await FakeRecordServer::start();
    auto second = co_await FakeRecordServer::start();
    // The list is split at commas, each piece is trimmed and blank pieces are skipped: the spaces,
    // the tab and the empty middle entry leave exactly two URLs.
    auto b = co_await bind_mode(1, self_host("  " + first->base_url() + " , ,\t" + second->base_url() + " "));
    const std::string id = p2p::node_id_hex(b.node_id());
    (void)co_await first->wait_for_record(id);
    (void)co_await second->wait_for_record(id);

    // Resolving through the second service alone.
    auto a = co_await bind_mode(2, self_host(second->base_url()));
    co_await dial_by_id_and_talk(a, b);
    co_await a.close();

    const std::size_t before = first->request_count();
    // The bad entry follows a good one, to show that the whole list is checked before any service
    // is contacted; the request count below must stay the same.
    auto bad = co_await p2p::endpoint_bind(test_key(3), self_host(first->base_url() + ", plain words"));
    P2P_REQUIRE(!bad.has_value());
    EXPECT_NE(bad.error().display().find(" transport error: "), std::string::npos);
    EXPECT_NE(bad.error().text.find("invalid URL \"plain words\""), std::string::npos) << bad.error().text;
    EXPECT_EQ(first->request_count(), before);

    co_await b.close();
    first->stop();
    second->stop();
  });
}

}  // namespace

namespace {

// The runtime may stop and go while an endpoint still publishes (an exit by signal does
// not close it first).
TEST(PkarrDiscovery, TheRuntimeMayEndWhileAnEndpointPublishes) {
  for (int round = 0; round < 3; ++round) {
    // A context of its own instead of run_async, because it has to be stopped and destroyed while
    // work is still pending.
    auto io = std::make_unique<boost::asio::io_context>();
    std::optional<Endpoint> kept;
    boost::asio::co_spawn(
        *io,
        [&]() -> boost::asio::awaitable<void> {
          // Held outside the coroutine, so the endpoint lives on when the coroutine ends or the
          // context stops.
          kept.emplace(co_await bind_mode(1, self_host("http://127.0.0.1:9/pkarr")));
        },
        boost::asio::detached);
    // Stops after 50, 100 and 150 ms, so the rounds cut the publish off at different moments.
    io->run_for(std::chrono::milliseconds(50 * (round + 1)));
    // Destroyed without close() and ahead of the context it runs on. Handlers still queued are
    // then destroyed with the context and never run.
    kept.reset();
    io.reset();
  }
}

}  // namespace
