// Reaching a node through a relay server: the relay's proof of keys and its limits, and
// connections that start on the relay, move to a direct path when one opens and fall back
// to the relay when it dies, without closing.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "crypto/random.hpp"
#include "fakes/fake_record_server.hpp"
#include "fakes/fake_relay_server.hpp"
#include "net/websocket.hpp"
#include "p2p/address_record.hpp"
#include "p2p/endpoint_bind.hpp"
#include "p2p/internal/relay_client.hpp"
#include "p2p/loopback_harness.hpp"
#include "p2p/relay_protocol.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;
using fakes::FakeRelayServer;
using p2p::BindMode;
using p2p::Endpoint;
namespace relay = p2p::relay;

// A directory for the relay's test CA; clients trust it through SSL_CERT_FILE.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tv-relay-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until `ok()` holds, looking every 50 ms; false after `limit`.
asio::awaitable<bool> eventually(std::function<bool()> ok, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await pause(std::chrono::milliseconds(50));
  }
  co_return true;
}

TEST(RelayProtocol, AuthProvesOnlyTheKeyThatSignedThisChallenge) {
  const auto key = test_key(1);
  base::Bytes challenge(relay::kChallengeSize, 7);
  base::Bytes other(relay::kChallengeSize, 8);
  const auto good = relay::auth_message(key, challenge);
  auto flipped = good;
  flipped.back() ^= 1;
  auto wrong_id = good;
  const auto other_key = test_key(2).public_key();
  std::copy(other_key.begin(), other_key.end(), wrong_id.begin() + 1);
  base::Bytes short_one(good.begin(), good.end() - 1);
  auto wrong_type = good;
  wrong_type[0] = static_cast<std::uint8_t>(relay::FrameType::Send);
  struct Case {
    const char* name;
    base::Bytes message;
    base::Bytes challenge;
    bool proves;
  };
  const Case cases[] = {
      {"signed for this challenge", good, challenge, true},
      {"signed for another challenge", good, other, false},
      {"signature altered", flipped, challenge, false},
      {"another node's id", wrong_id, challenge, false},
      {"cut short", short_one, challenge, false},
      {"not an auth message", wrong_type, challenge, false},
  };
  for (const auto& c : cases) {
    auto id = relay::check_auth(c.message, c.challenge);
    EXPECT_EQ(id.has_value(), c.proves) << c.name;
    if (id) {
      EXPECT_EQ(*id, key.public_key()) << c.name;
    }
  }
}

TEST(RelayProtocol, PacketsRoundTripAndABadLengthEndsTheList) {
  auto message = relay::packets_header(relay::FrameType::Send, test_key(3).public_key());
  relay::append_packet(message, base::as_bytes("first"));
  relay::append_packet(message, base::as_bytes(""));
  relay::append_packet(message, base::as_bytes("third one"));
  auto parsed = relay::parse_packets(message);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->id, test_key(3).public_key());
  std::vector<std::string> got;
  base::ByteView rest = parsed->packets;
  base::ByteView packet;
  while (relay::next_packet(rest, packet)) got.emplace_back(packet.begin(), packet.end());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third one"}));
  message.push_back(0x10);
  message.push_back(0x00);  // says 4096 bytes follow; none do
  parsed = relay::parse_packets(message);
  rest = parsed->packets;
  std::size_t count = 0;
  while (relay::next_packet(rest, packet)) ++count;
  EXPECT_EQ(count, 3u);
}

// A raw client of the relay protocol, to play a client that does not follow it.
asio::awaitable<std::shared_ptr<net::WsConnection>> raw_client(const FakeRelayServer& server) {
  auto ws = co_await net::WsConnection::connect(co_await asio::this_coro::executor, server.url());
  P2P_REQUIRE(ws.has_value());
  co_return *ws;
}

asio::awaitable<std::shared_ptr<net::WsConnection>> authed_client(const FakeRelayServer& server,
                                                                  std::uint8_t key) {
  auto ws = co_await raw_client(server);
  auto challenge = co_await ws->read();
  P2P_REQUIRE(challenge.has_value());
  EXPECT_EQ(relay::frame_type(*challenge), relay::FrameType::Challenge);
  P2P_REQUIRE(co_await ws->write(relay::auth_message(test_key(key), base::ByteView(*challenge).subspan(1))));
  auto ready = co_await ws->read();
  P2P_REQUIRE(ready.has_value());
  EXPECT_EQ(relay::frame_type(*ready), relay::FrameType::Ready);
  co_return ws;
}

base::Bytes send_to(std::uint8_t key, std::string_view packet) {
  auto message = relay::packets_header(relay::FrameType::Send, test_key(key).public_key());
  relay::append_packet(message, base::as_bytes(packet));
  return message;
}

TEST_F(RelayTest, TheRelayForwardsOnlyForProvenKeysAndDropsForUnknownNodes) {
  run_async([this]() -> asio::awaitable<void> {
    auto server = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    auto b = co_await authed_client(*server, 2);

    // Packets instead of the signed challenge: the relay hangs up and forwards nothing.
    auto rogue = co_await raw_client(*server);
    P2P_REQUIRE((co_await rogue->read()).has_value());
    P2P_REQUIRE(co_await rogue->write(send_to(2, "sneaked")));
    EXPECT_FALSE((co_await rogue->read()).has_value());
    // A signature by another key than the one claimed: refused as well.
    auto forger = co_await raw_client(*server);
    auto challenge = co_await forger->read();
    P2P_REQUIRE(challenge.has_value());
    auto forged = relay::auth_message(test_key(9), base::ByteView(*challenge).subspan(1));
    const auto claimed = test_key(1).public_key();
    std::copy(claimed.begin(), claimed.end(), forged.begin() + 1);
    P2P_REQUIRE(co_await forger->write(forged));
    EXPECT_FALSE((co_await forger->read()).has_value());
    EXPECT_EQ(server->counts().refused, 2u);

    // A proven client reaches B, which sees the packets as coming from A's key.
    auto a = co_await authed_client(*server, 1);
    P2P_REQUIRE(co_await a->write(send_to(2, "hello b")));
    auto got = co_await b->read();
    P2P_REQUIRE(got.has_value());
    auto parsed = relay::parse_packets(*got);
    P2P_REQUIRE(parsed.has_value());
    EXPECT_EQ(parsed->type, relay::FrameType::Recv);
    EXPECT_EQ(parsed->id, test_key(1).public_key());
    base::ByteView rest = parsed->packets, packet;
    P2P_REQUIRE(relay::next_packet(rest, packet));
    EXPECT_EQ(std::string(packet.begin(), packet.end()), "hello b");

    // Nobody is connected under key 5: dropped, and A hears so.
    P2P_REQUIRE(co_await a->write(send_to(5, "lost")));
    auto gone = co_await a->read();
    P2P_REQUIRE(gone.has_value());
    EXPECT_EQ(relay::frame_type(*gone), relay::FrameType::PeerGone);
    const auto counts = server->counts();
    EXPECT_EQ(counts.authenticated, 2u);
    EXPECT_EQ(counts.forwarded, 1u);
    EXPECT_EQ(counts.dropped_unknown, 1u);
    a->close();
    b->close();
    rogue->close();
    forger->close();
    server->stop();
  });
}

TEST_F(RelayTest, AClientThatDoesNotReadHasABoundedQueue) {
  run_async([this]() -> asio::awaitable<void> {
    FakeRelayServer::Options options;
    options.queue_messages = 8;
    auto server = FakeRelayServer::start(co_await asio::this_coro::executor, dir_, options);
    auto slow = co_await authed_client(*server, 2);  // never reads again
    auto a = co_await authed_client(*server, 1);
    const std::string chunk(60000, 'x');
    for (int i = 0; i < 600 && server->counts().dropped_full == 0; ++i) {
      P2P_REQUIRE(co_await a->write(send_to(2, chunk)));
    }
    EXPECT_TRUE(
        co_await eventually([&] { return server->counts().dropped_full > 0; }, std::chrono::seconds(10)));
    a->close();
    slow->close();
    server->stop();
  });
}

BindMode with_relay(const FakeRelayServer& relay_server, std::string pkarr_url = {}) {
  BindMode::SelfHost mode;
  mode.relay_urls = {relay_server.url()};
  mode.pkarr_url = std::move(pkarr_url);
  return BindMode{std::move(mode)};
}

asio::awaitable<Endpoint> bind_with(std::uint8_t key, BindMode mode) {
  auto ep = co_await p2p::endpoint_bind(test_key(key), std::move(mode));
  if (!ep) throw std::runtime_error("bind failed: " + ep.error().display());
  co_return std::move(*ep);
}

// One message each way on a stream that `from` opens.
asio::awaitable<void> talk(p2p::Connection& from, p2p::Connection& to, std::string text) {
  auto out = co_await from.open_bi();
  P2P_REQUIRE(out.has_value());
  P2P_REQUIRE(co_await out->send.write_all(base::as_bytes(text)));
  auto in = co_await to.accept_bi();
  P2P_REQUIRE(in.has_value());
  auto got = co_await in->recv.read_exact(text.size());
  P2P_REQUIRE(got.has_value());
  EXPECT_EQ(std::string(got->begin(), got->end()), text);
  P2P_REQUIRE(co_await in->send.write_all(base::as_bytes(text + "!")));
  auto back = co_await out->recv.read_exact(text.size() + 1);
  P2P_REQUIRE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), text + "!");
}

TEST_F(RelayTest, ThroughTheRelayThenDirectWhenThePathOpensAndBackWhenItDies) {
  run_async([this]() -> asio::awaitable<void> {
    auto relay_server = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    auto records = co_await fakes::FakeRecordServer::start();
    auto b = co_await bind_with(1, with_relay(*relay_server, records->base_url()));
    auto a = co_await bind_with(2, with_relay(*relay_server, records->base_url()));
    a.testing_block_direct(true);
    b.testing_block_direct(true);
    P2P_REQUIRE(co_await relay_server->wait_for_client(b.node_id(), std::chrono::seconds(90)));
    (void)co_await records->wait_for_record(p2p::node_id_hex(b.node_id()));

    // By id alone: the record names B's relay; the direct addresses it names are blocked.
    auto [dialled, accepted] =
        co_await (a.connect(*p2p::node_address_from_id(b.node_id()), kAlpn) && b.accept());
    P2P_REQUIRE(dialled.has_value());
    P2P_REQUIRE(accepted.has_value());
    EXPECT_EQ(accepted->remote_node_id(), a.node_id());
    EXPECT_TRUE(dialled->path().relayed);
    EXPECT_EQ(dialled->path().relay_url, relay_server->url());
    EXPECT_TRUE(accepted->path().relayed);
    co_await talk(*dialled, *accepted, "from a over the relay");
    co_await talk(*accepted, *dialled, "from b over the relay");
    EXPECT_GT(relay_server->counts().forwarded, 0u);

    // The switch lifts: the connection moves to the direct path and stays open.
    a.testing_block_direct(false);
    b.testing_block_direct(false);
    EXPECT_TRUE(co_await eventually([&] { return !dialled->path().relayed && !accepted->path().relayed; },
                                    std::chrono::seconds(90)));
    EXPECT_EQ(dialled->path().direct.port, b.port());
    EXPECT_EQ(accepted->path().direct.port, a.port());
    EXPECT_FALSE(dialled->close_reason().has_value());
    co_await talk(*dialled, *accepted, "from a directly");
    co_await talk(*accepted, *dialled, "from b directly");

    // The direct path dies: back to the relay, still the same connection.
    a.testing_block_direct(true);
    b.testing_block_direct(true);
    EXPECT_TRUE(co_await eventually([&] { return dialled->path().relayed && accepted->path().relayed; },
                                    std::chrono::seconds(90)));
    EXPECT_FALSE(dialled->close_reason().has_value());
    EXPECT_FALSE(accepted->close_reason().has_value());
    co_await talk(*dialled, *accepted, "from a over the relay again");
    co_await talk(*accepted, *dialled, "from b over the relay again");

    co_await a.close();
    co_await b.close();
    records->stop();
    relay_server->stop();
  });
}

TEST_F(RelayTest, LanContactsNoRelayAndSelfHostOnlyTheGivenOne) {
  run_async([this]() -> asio::awaitable<void> {
    auto relay_server = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    std::filesystem::create_directories(dir_ / "other");
    auto unused = FakeRelayServer::start(co_await asio::this_coro::executor, dir_ / "other");
    auto b = co_await bind_with(1, with_relay(*relay_server));
    P2P_REQUIRE(co_await relay_server->wait_for_client(b.node_id(), std::chrono::seconds(90)));
    p2p::NodeAddress relayed_b = *p2p::node_address_from_id(b.node_id());
    relayed_b.addrs.insert(p2p::RelayUrl{relay_server->url()});

    // Lan: even an address that names the relay is not tried through it.
    auto lan = co_await bind_with(2, BindMode{BindMode::Lan{}});
    auto refused = co_await lan.connect(relayed_b, kAlpn);
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(co_await relay_server->wait_for_client(lan.node_id(), std::chrono::milliseconds(300)));
    EXPECT_EQ(relay_server->counts().authenticated, 1u);
    co_await lan.close();

    // SelfHost: its own relay and no other.
    auto own = co_await bind_with(3, with_relay(*relay_server));
    EXPECT_TRUE(co_await relay_server->wait_for_client(own.node_id(), std::chrono::seconds(90)));
    EXPECT_EQ(unused->counts().authenticated, 0u);
    co_await own.close();
    co_await b.close();
    relay_server->stop();
    unused->stop();
  });
}

// What an endpoint sends through the relay to ask a node to open a direct path to it: the
// tag, "not an answer" and the sender's signed address record.
base::Bytes call_me_from(std::uint8_t key) {
  p2p::AddressRecord record;
  record.node_id = test_key(key).public_key();
  record.timestamp_us = p2p::record_clock_now();
  const std::string_view tag("\0tvcm", 5);
  base::Bytes packet(tag.begin(), tag.end());
  packet.push_back(0);
  const auto signed_record = p2p::encode_signed_record(record, test_key(key));
  packet.insert(packet.end(), signed_record.begin(), signed_record.end());
  return packet;
}

TEST_F(RelayTest, ACallMeFloodFromOneNodeCostsOneCheckAndStillGetsItsAnswer) {
  run_async([this]() -> asio::awaitable<void> {
    auto relay_server = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    auto b = co_await bind_with(1, with_relay(*relay_server));
    P2P_REQUIRE(co_await relay_server->wait_for_client(b.node_id(), std::chrono::seconds(90)));
    auto a = co_await authed_client(*relay_server, 2);
    const auto packet = call_me_from(2);
    auto flood = relay::packets_header(relay::FrameType::Send, b.node_id());
    for (int i = 0; i < 1900; ++i) relay::append_packet(flood, packet);
    P2P_REQUIRE(flood.size() <= relay::kMaxMessage);

    // One signed call-me is read; the other 1 899 of its message are dropped unread. B answers
    // with its own record, for the sender to punch towards.
    const auto read_answer = [&]() -> asio::awaitable<void> {
      auto got = co_await a->read();
      P2P_REQUIRE(got.has_value());
      auto parsed = relay::parse_packets(*got);
      P2P_REQUIRE(parsed.has_value());
      EXPECT_EQ(parsed->id, b.node_id());
      base::ByteView rest = parsed->packets, answer;
      P2P_REQUIRE(relay::next_packet(rest, answer));
      P2P_REQUIRE(answer.size() > 6);
      EXPECT_EQ(std::string(answer.begin(), answer.begin() + 6), std::string("\0tvcm\1", 6));
      EXPECT_TRUE(p2p::decode_signed_record(answer.subspan(6), b.node_id()).has_value());
    };
    P2P_REQUIRE(co_await a->write(flood));
    EXPECT_TRUE(co_await eventually([&] { return b.testing_relay_counts().messages == 1; },
                                    std::chrono::seconds(90)));
    auto counts = b.testing_relay_counts();
    EXPECT_EQ(counts.record_checks, 1u);
    EXPECT_EQ(counts.key_checks, 1u);
    co_await read_answer();

    // Past the one-second gap the node's call-me is read again; its key is not checked again.
    co_await pause(std::chrono::milliseconds(1100));
    P2P_REQUIRE(co_await a->write(flood));
    EXPECT_TRUE(co_await eventually([&] { return b.testing_relay_counts().messages == 2; },
                                    std::chrono::seconds(90)));
    counts = b.testing_relay_counts();
    EXPECT_EQ(counts.record_checks, 2u);
    EXPECT_EQ(counts.key_checks, 1u);
    co_await read_answer();

    a->close();
    co_await b.close();
    relay_server->stop();
  });
}

// What the relay client's batching must keep: the packets of the batches queued one after
// the other, to one node, arrive as if each packet had gone alone (whole, in order), in
// messages no larger than the relay takes; packets for another node in between go apart.
// A second round reuses the first round's written buffers.
struct QueuedBatch {
  std::uint8_t node;
  std::size_t segment;
  std::size_t len;
  bool handed_over = false;  // queued in the buffer it was written into (send_batch)
};

// A connection's batch buffer.
constexpr std::size_t kBatchBuffer = 64 * 1024;

asio::awaitable<void> queue_on_strand(std::shared_ptr<p2p::internal::RelayClient> client,
                                      std::vector<QueuedBatch> batches, std::vector<base::Bytes>* payloads) {
  for (const auto& batch : batches) {
    base::Bytes data(batch.len);
    crypto::random_fill(data);
    if (batch.handed_over) {
      // The writer gets a buffer of the same size back and writes its next packets there at
      // once: what was queued stays as it was.
      base::Bytes buffer(kBatchBuffer);
      std::copy(data.begin(), data.end(), buffer.begin());
      client->send_batch(test_key(batch.node).public_key(), buffer, batch.len, batch.segment);
      EXPECT_EQ(buffer.size(), kBatchBuffer);
      std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xee});
    } else {
      client->send_packets(test_key(batch.node).public_key(), data, batch.segment);
    }
    payloads->push_back(std::move(data));
  }
  co_return;
}

// A named coroutine, not a capturing lambda: with this compiler and Asio, a capturing lambda
// spawned with use_awaitable has its captures destroyed twice.
asio::awaitable<void> start_on_strand(std::shared_ptr<p2p::internal::RelayClient> client) {
  client->start();
  co_return;
}

asio::awaitable<void> stop_on_strand(std::shared_ptr<p2p::internal::RelayClient> client) {
  client->stop();
  co_return;
}

// Queues `batches` twice on a relay client of key 1 and reads them at node 2.
asio::awaitable<void> queued_round_trip(const FakeRelayServer& server, std::vector<QueuedBatch> batches) {
  {
    auto b = co_await authed_client(server, 2);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto client = std::make_shared<p2p::internal::RelayClient>(strand, server.url(), test_key(1),
                                                               [](const relay::PacketsMessage&) {});
    std::vector<std::string> expected;
    std::vector<base::Bytes> payloads;
    // The first pass is queued before the client starts, so that all of it waits for the
    // connection and what joins which message does not depend on when the writer, on the
    // client's own thread, takes one. The second goes while the writer runs, into the
    // buffers the first one left.
    for (int pass = 0; pass < 2; ++pass) {
      payloads.clear();
      co_await asio::co_spawn(strand, queue_on_strand(client, batches, &payloads), asio::use_awaitable);
      if (pass == 0) co_await asio::co_spawn(strand, start_on_strand(client), asio::use_awaitable);
      std::size_t to_b = 0;
      for (std::size_t i = 0; i < batches.size(); ++i) {
        if (batches[i].node != 2) continue;
        ++to_b;
        for (std::size_t off = 0; off < batches[i].len; off += batches[i].segment) {
          const auto* p = payloads[i].data() + off;
          expected.emplace_back(p, p + std::min(batches[i].segment, batches[i].len - off));
        }
      }
      std::vector<std::string> got;
      std::size_t messages = 0;
      while (got.size() < expected.size()) {
        auto message = co_await (b->read() || pause(std::chrono::seconds(90)));
        P2P_REQUIRE(message.index() == 0 && std::get<0>(message).has_value());
        const auto& bytes = *std::get<0>(message);
        EXPECT_LE(bytes.size(), relay::kMaxMessage);
        auto parsed = relay::parse_packets(bytes);
        P2P_REQUIRE(parsed.has_value() && parsed->type == relay::FrameType::Recv);
        EXPECT_EQ(parsed->id, test_key(1).public_key());
        ++messages;
        base::ByteView rest = parsed->packets, packet;
        while (relay::next_packet(rest, packet)) got.emplace_back(packet.begin(), packet.end());
        EXPECT_TRUE(rest.empty());
      }
      EXPECT_EQ(got, expected);
      if (pass == 0) {
        EXPECT_LT(messages, to_b / 2);
      }
      expected.clear();
    }
    co_await asio::co_spawn(strand, stop_on_strand(client), asio::use_awaitable);
    b->close();
  }
}

TEST_F(RelayTest, QueuedPacketsGoAsFewMessagesAndArriveWholeInOrder) {
  run_async([this]() -> asio::awaitable<void> {
    auto server = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    // Full batches, one packet, a batch ending in a short packet, single bytes, the largest
    // packet: together past the largest message, more than once.
    std::vector<QueuedBatch> batches;
    for (int round = 0; round < 6; ++round) {
      batches.push_back({2, 1452, 45 * 1452});
      batches.push_back({2, 1200, 1200});
      batches.push_back({2, 1452, 7 * 1452 + 5});
      batches.push_back({2, 1, 3});
      batches.push_back({2, relay::kMaxPacket, relay::kMaxPacket});
      if (round == 2) batches.push_back({3, 100, 100});
    }
    co_await queued_round_trip(*server, std::move(batches));
    server->stop();
  });
}

// Large batches go in the connection's own buffers, small ones as copies, mixed in one
// message and across messages.
TEST_F(RelayTest, HandedOverBatchesArriveWholeInOrderBesideCopiedOnes) {
  run_async([this]() -> asio::awaitable<void> {
    auto server = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    std::vector<QueuedBatch> batches;
    for (int round = 0; round < 6; ++round) {
      batches.push_back({2, 1452, 45 * 1452, true});
      batches.push_back({2, 1200, 1200, true});  // too small to hold a whole buffer: copied
      batches.push_back({2, 1452, 11 * 1452 + 5, true});
      batches.push_back({2, 1452, 12 * 1452, false});
      batches.push_back({2, 1452, 30 * 1452 + 1, true});
      if (round == 2) batches.push_back({3, 1452, 20 * 1452, true});
    }
    co_await queued_round_trip(*server, std::move(batches));
    server->stop();
  });
}

// Stream messages of every size, both ways, over a connection that only the relay carries.
TEST_F(RelayTest, RelayedStreamsCarryMessagesOfEverySizeBothWays) {
  run_async([this]() -> asio::awaitable<void> {
    auto relay_server = FakeRelayServer::start(co_await asio::this_coro::executor, dir_);
    auto b = co_await bind_with(1, with_relay(*relay_server));
    auto a = co_await bind_with(2, with_relay(*relay_server));
    a.testing_block_direct(true);
    b.testing_block_direct(true);
    P2P_REQUIRE(co_await relay_server->wait_for_client(b.node_id(), std::chrono::seconds(90)));
    p2p::NodeAddress to_b;
    to_b.node_id = b.node_id();
    to_b.addrs.insert(p2p::RelayUrl{relay_server->url()});
    auto [dialled, accepted] = co_await (a.connect(to_b, kAlpn) && b.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());
    EXPECT_TRUE(dialled->path().relayed);
    for (std::size_t n :
         {std::size_t{1}, std::size_t{1199}, std::size_t{1452}, std::size_t{1453}, std::size_t{16 * 1024},
          std::size_t{65537}, std::size_t{256 * 1024 + 1}, std::size_t{(1 << 20) + 7}}) {
      for (int way = 0; way < 2; ++way) {
        auto& from = way == 0 ? *dialled : *accepted;
        auto& to = way == 0 ? *accepted : *dialled;
        auto out = co_await from.open_bi();
        P2P_REQUIRE(out.has_value());
        const base::Bytes message = byte_pattern(n);
        P2P_REQUIRE(co_await out->send.write_all(base::Bytes(message)));
        P2P_REQUIRE(out->send.finish());
        auto in = co_await to.accept_bi();
        P2P_REQUIRE(in.has_value());
        auto got = co_await in->recv.read_exact(n);
        P2P_REQUIRE(got.has_value());
        EXPECT_TRUE(*got == message) << n << " bytes, way " << way;
      }
    }
    EXPECT_TRUE(dialled->path().relayed);
    co_await a.close();
    co_await b.close();
    relay_server->stop();
  });
}

// An endpoint whose relay accepted its client's connection (`accepted`, the relay's side) and
// says nothing, so that the client waits in the TLS handshake.
struct SilentRelayDial {
  Endpoint ep;
  asio::ip::tcp::socket accepted;
};

asio::awaitable<SilentRelayDial> dialling_a_silent_relay() {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor silent(executor, {asio::ip::make_address("127.0.0.1"), 0});
  BindMode::SelfHost mode;
  mode.relay_urls = {"https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/relay"};
  BindMode bind_mode{std::move(mode)};  // named: g++ 12 frees brace-initialised co_await temporaries twice
  auto ep = co_await bind_with(1, std::move(bind_mode));
  auto accepted = co_await silent.async_accept(asio::use_awaitable);
  co_return SilentRelayDial{std::move(ep), std::move(accepted)};
}

// An endpoint closes while its relay client is still in the TLS handshake with a relay that
// accepted the connection and says nothing: the close ends the dial, and once it has
// returned the relay connection is gone.
TEST_F(RelayTest, AnEndpointClosesWhileItsRelayDialsASilentServer) {
  run_async([]() -> asio::awaitable<void> {
    auto [ep, accepted] = co_await dialling_a_silent_relay();
    co_await ep.close();
    // Whatever the client sent (its TLS hello), then the end of the connection.
    std::array<std::uint8_t, 4096> buffer;
    boost::system::error_code ec;
    while (!ec)
      co_await accepted.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);
  });
}

// The threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// How an endpoint ends while its relay client dials.
enum class EndpointEnd {
  Closed,
  LetGo,                 // its last handle goes without a close
  LetGoThenRuntimeGone,  // the same, and the runtime stops and is destroyed right after the close
  RuntimeGone,           // the runtime stops and is destroyed before the close runs
};

// Binds an endpoint whose relay accepts the connection and says nothing, so that its client
// waits in the TLS handshake, then ends it. RuntimeGone hands the endpoint to `left`, whose
// end comes after the runtime has stopped.
asio::awaitable<void> end_while_dialling(EndpointEnd end, asio::io_context* io,
                                         std::optional<Endpoint>* left) {
  auto [ep, accepted] = co_await dialling_a_silent_relay();
  switch (end) {
    case EndpointEnd::Closed:
      co_await ep.close();
      break;
    case EndpointEnd::LetGo:
      break;
    case EndpointEnd::LetGoThenRuntimeGone: {
      // The watch sees the close that the handle's end hands to the strand.
      auto watch = ep.watch_addresses();
      P2P_REQUIRE((co_await watch.next()).has_value());
      { const Endpoint gone = std::move(ep); }
      P2P_REQUIRE(!(co_await watch.next()).has_value());
      io->stop();
      break;
    }
    case EndpointEnd::RuntimeGone:
      left->emplace(std::move(ep));
      io->stop();
      break;
  }
}

// However an endpoint ends while its relay client dials, the client's thread has been joined
// once the runtime is done or destroyed: no thread is left to run on while the process tears
// down what it uses (its TLS library's state among them), or to post to a runtime that has gone.
TEST_F(RelayTest, NoRelayClientThreadOutlivesItsEndpointHoweverItEnds) {
  const struct {
    const char* name;
    EndpointEnd end;
  } cases[] = {
      {"closed", EndpointEnd::Closed},
      {"let go of without a close", EndpointEnd::LetGo},
      {"let go of, then the runtime destroyed at once", EndpointEnd::LetGoThenRuntimeGone},
      {"left to a runtime destroyed before the close", EndpointEnd::RuntimeGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = thread_count();
    if (c.end == EndpointEnd::LetGoThenRuntimeGone || c.end == EndpointEnd::RuntimeGone) {
      std::optional<Endpoint> left;
      bool stopped = false;
      {
        asio::io_context io;
        asio::co_spawn(io, end_while_dialling(c.end, &io, &left), [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
        io.run_for(std::chrono::seconds(60));
        stopped = io.stopped();
        EXPECT_EQ(left.has_value(), c.end == EndpointEnd::RuntimeGone);
        left.reset();  // its close waits on a runtime that never runs again
      }
      EXPECT_TRUE(stopped);
    } else {
      run_async([end = c.end] { return end_while_dialling(end, nullptr, nullptr); });
    }
    EXPECT_EQ(thread_count(), before);
  }
}

}  // namespace
