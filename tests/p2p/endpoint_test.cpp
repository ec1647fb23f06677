// Two endpoints over loopback: handshake, identity, protocols, streams, closing.
#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/async.hpp"
#include "loopback_harness.hpp"
#include "p2p/endpoint_bind.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;
using p2p::Connection;
using p2p::Endpoint;

// A literal passed here becomes a temporary string that lives until the end of the full
// expression, so it outlasts the co_await of a write_all in that expression.
base::ByteView view(const std::string& s) { return base::as_bytes(s); }

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Dials `server` from `client` and accepts on the server side at the same time.
asio::awaitable<std::pair<Connection, Connection>> connect_pair(Endpoint& client, Endpoint& server) {
  // Both operations must be under way together, as the handshake needs each side; && starts both
  // and finishes when both have. Each result may still hold an error, so both are checked before
  // use.
  auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
  if (!dialled) throw std::runtime_error("dial failed: " + dialled.error().message);
  if (!accepted) throw std::runtime_error("accept failed: " + accepted.error().message);
  co_return std::pair{std::move(*dialled), std::move(*accepted)};
}

TEST(Endpoint, HandshakeChecksBothKeysAndTheProtocol) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [c, s] = co_await connect_pair(client, server);
    EXPECT_EQ(c.remote_node_id(), server.node_id());
    EXPECT_EQ(s.remote_node_id(), client.node_id());
    EXPECT_EQ(c.alpn(), kAlpn);
    EXPECT_EQ(s.alpn(), kAlpn);
    // No address translation sits between the two on loopback, so the listener sees the very port
    // the client is bound to.
    EXPECT_EQ(s.remote_address().port, client.port());
    EXPECT_FALSE(c.close_reason().has_value());
  });
}

TEST(Endpoint, DialFailsWhenThePeerHoldsAnotherKeyOrProtocol) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);

    // The node answering at the address is not the node that was dialled.
    auto wrong_key_client = co_await bind_endpoint(2);
    auto address = loopback_address(server);
    // Only the id is changed: the address still leads to the server, which answers with its own
    // key, so it is the dialler's check of that key against the dialled id that must fail.
    address.node_id = test_key(9).public_key();
    auto wrong = co_await wrong_key_client.connect(address, kAlpn);
    P2P_REQUIRE(!(wrong.has_value()));
    EXPECT_NE(wrong.error().message.find("not the node id that was dialled"), std::string::npos)
        << wrong.error().message;
    expect_neutral(wrong.error().message);

    // A client that speaks another protocol is refused inside the handshake.
    std::vector<std::string> other_alpns(1, "other/1");
    auto other_protocol = co_await bind_endpoint(test_config(3, p2p::mesh_transport_settings(), other_alpns));
    auto refused = co_await other_protocol.connect(loopback_address(server), "other/1");
    P2P_REQUIRE(!(refused.has_value()));
    EXPECT_NE(refused.error().message.find("no common application protocol"), std::string::npos)
        << refused.error().message;
    expect_neutral(refused.error().message);

    // Neither attempt reached the accept queue: the first connection accepted is the
    // one of a proper client.
    auto good_client = co_await bind_endpoint(4);
    auto [c, s] = co_await connect_pair(good_client, server);
    EXPECT_EQ(s.remote_node_id(), good_client.node_id());
  });
}

TEST(Endpoint, BidirectionalExchangeAndPushFromTheListener) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [c, s] = co_await connect_pair(client, server);

    // Request and reply on a stream the client opens.
    auto opened = co_await c.open_bi();
    P2P_REQUIRE(opened.has_value());
    // One coroutine plays both sides here, so write_all and finish have to complete before the
    // listener accepts the stream; five bytes must not need a reader first.
    EXPECT_TRUE((co_await opened->send.write_all(view("hello"))).has_value());
    EXPECT_TRUE(opened->send.finish().has_value());
    EXPECT_FALSE(opened->send.finish().has_value());  // already finished: a closed stream
    auto incoming = co_await s.accept_bi();
    P2P_REQUIRE(incoming.has_value());
    auto request = co_await incoming->recv.read_exact(5);
    P2P_REQUIRE(request.has_value());
    EXPECT_EQ(text(*request), "hello");
    // The client finished after five bytes: a sixth cannot come.
    auto beyond = co_await incoming->recv.read_exact(1);
    P2P_REQUIRE(!(beyond.has_value()));
    EXPECT_NE(beyond.error().message.find("finished early"), std::string::npos);
    expect_neutral(beyond.error().message);
    // The client's finish ended only its own sending direction. The listener can still answer on
    // the same stream, and the client can still read from it.
    EXPECT_TRUE((co_await incoming->send.write_all(view("world"))).has_value());
    EXPECT_TRUE(incoming->send.finish().has_value());
    auto reply = co_await opened->recv.read_exact(5);
    P2P_REQUIRE(reply.has_value());
    EXPECT_EQ(text(*reply), "world");

    // A push on a stream the listener opens.
    auto push = co_await s.open_uni();
    P2P_REQUIRE(push.has_value());
    EXPECT_TRUE((co_await push->write_all(view("pushed"))).has_value());
    EXPECT_TRUE(push->finish().has_value());
    auto pushed = co_await c.accept_uni();
    P2P_REQUIRE(pushed.has_value());
    auto body = co_await pushed->read_exact(6);
    P2P_REQUIRE(body.has_value());
    EXPECT_EQ(text(*body), "pushed");
  });
}

TEST(Endpoint, CloseReasonReachesThePeer) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [c, s] = co_await connect_pair(client, server);
    s.close(0, "device_revoked");

    auto reason = co_await c.closed();
    // The closing side knew its own reason before the peer could learn of the close.
    EXPECT_TRUE(s.close_reason().has_value());
    P2P_REQUIRE(reason.has_value());
    EXPECT_EQ(reason->kind, p2p::CloseReason::Kind::ClosedByPeer);
    EXPECT_EQ(reason->code, 0u);
    EXPECT_EQ(reason->reason, "device_revoked");
    EXPECT_NE(reason->display().find("device_revoked"), std::string::npos);
    P2P_REQUIRE(c.close_reason().has_value());
    EXPECT_EQ(*c.close_reason(), *reason);

    // Streams of a closed connection fail with the close reason.
    auto stream = co_await c.open_bi();
    P2P_REQUIRE(!(stream.has_value()));
    EXPECT_NE(stream.error().message.find("device_revoked"), std::string::npos) << stream.error().message;

    // closed() also completes on the side that closed, and there it names the local close instead
    // of the peer's.
    auto own = co_await s.closed();
    P2P_REQUIRE(own.has_value());
    EXPECT_EQ(own->kind, p2p::CloseReason::Kind::ClosedLocally);
  });
}

TEST(Endpoint, DialByIdAloneReachesANodeMetBefore) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    // This address holds the node's id and no socket address, so a dial with it depends on what
    // the endpoint itself has learned about the node.
    auto by_id = p2p::node_address_from_id(server.node_id());
    P2P_REQUIRE(by_id.has_value());

    // Never met: no address to try.
    auto unknown = co_await client.connect(*by_id, kAlpn);
    P2P_REQUIRE(!(unknown.has_value()));
    EXPECT_NE(unknown.error().message.find("no path to the node"), std::string::npos);
    expect_neutral(unknown.error().message);

    {
      // This meeting teaches each endpoint where the other is. The connection is closed and its
      // handles are gone after the block, so what was learned has to outlive it.
      auto [c, s] = co_await connect_pair(client, server);
      c.close(0, "done");
      co_await s.closed();
    }
    auto [again, accepted] = co_await (client.connect(*by_id, kAlpn) && server.accept());
    P2P_REQUIRE(again.has_value());
    P2P_REQUIRE(accepted.has_value());
    EXPECT_EQ(again->remote_node_id(), server.node_id());

    // The listener learned the dialler's address from its incoming connection.
    auto client_by_id = p2p::node_address_from_id(client.node_id());
    auto [back, back_accepted] = co_await (server.connect(*client_by_id, kAlpn) && client.accept());
    P2P_REQUIRE(back.has_value());
    EXPECT_EQ(back->remote_node_id(), client.node_id());
  });
}

TEST(Endpoint, AbandonedDialLeavesNothingBehind) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // A peer that takes the packets and never answers.
    asio::ip::udp::socket silent(executor, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto client = co_await bind_endpoint(2);
    p2p::NodeAddress address;
    address.node_id = test_key(1).public_key();
    // The socket stays bound for the whole test, so the packets are taken in silence; a closed
    // port could make the system report it as unreachable and end the dial early.
    address.addrs.insert(p2p::SocketAddr::v4_addr({127, 0, 0, 1}, silent.local_endpoint().port()));

    // The outer optional tells whether connect returned at all, the inner result how it ended. An
    // abandoned dial has to come back with an error value, since an exception would leave the
    // optional empty.
    std::optional<base::Result<Connection>> dial_result;
    auto dial = [&]() -> asio::awaitable<void> { dial_result = co_await client.connect(address, kAlpn); };
    auto first_packet = [&]() -> asio::awaitable<void> {
      std::array<char, 2048> buffer;
      asio::ip::udp::endpoint from;
      co_await silent.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    };
    // The dial is abandoned as soon as its first packet has left.
    co_await (dial() || first_packet());
    // By now the dial has ended too: || cancels it when first_packet returns and waits for it
    // before going on.
    P2P_REQUIRE(dial_result.has_value());
    P2P_REQUIRE(!(dial_result->has_value()));
    EXPECT_EQ(dial_result->error().kind, base::ErrorKind::Cancelled);
    EXPECT_EQ(co_await client.connection_count(), 0u);
    // run_async checks that no timer or task of the attempt outlives the test.
  });
}

TEST(Endpoint, FramesOfFourMebibytesPassBothWays) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [c, s] = co_await connect_pair(client, server);
    // 4 << 20 is 4194304, or 0x00400000, so in the big-endian prefix byte 1 is 0x40 and the others
    // are zero. The prefix is only data to the streams: echo reads fixed counts and never decodes
    // it.
    constexpr std::size_t kBody = 4u << 20;
    base::Bytes frame(4 + kBody);
    frame[0] = 0x00;
    frame[1] = 0x40;  // 4194304, big-endian
    // The pattern runs through all 256 values before it repeats, so data shifted by fewer than 256
    // bytes shows up: index 8 gives 8 * 31 + 7 = 255 and index 9 gives 286, stored as 30.
    for (std::size_t i = 4; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31 + 7);

    auto echo = [&]() -> asio::awaitable<void> {
      auto stream = co_await s.accept_bi();
      P2P_REQUIRE(stream.has_value());
      auto length = co_await stream->recv.read_exact(4);
      P2P_REQUIRE(length.has_value());
      auto body = co_await stream->recv.read_exact(kBody);
      P2P_REQUIRE(body.has_value());
      // Nothing is sent back until the whole body has been read. The client writes its whole frame
      // before it reads, so neither side waits for the other to drain a reply.
      EXPECT_TRUE((co_await stream->send.write_all(*length)).has_value());
      EXPECT_TRUE((co_await stream->send.write_all(*body)).has_value());
      EXPECT_TRUE(stream->send.finish().has_value());
      co_await stream->recv.read_exact(1);  // hold the stream until the client is done
    };
    auto exchange = [&]() -> asio::awaitable<void> {
      auto stream = co_await c.open_bi();
      P2P_REQUIRE(stream.has_value());
      EXPECT_TRUE((co_await stream->send.write_all(frame)).has_value());
      auto back = co_await stream->recv.read_exact(frame.size());
      P2P_REQUIRE(back.has_value());
      EXPECT_TRUE(*back == frame);
      // Ends echo's last read_exact(1), which gets an early-finish error instead of a byte and
      // drops it; echo returns and && can complete.
      EXPECT_TRUE(stream->send.finish().has_value());
    };
    co_await (echo() && exchange());
  });
}

TEST(Endpoint, ManyConcurrentStreamsBeyondTheStreamLimit) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [c, s] = co_await connect_pair(client, server);
    // Three times the streams the peer allows at once: later ones wait for credit,
    // which comes back as earlier streams are used up.
    const std::size_t count = 3 * p2p::mesh_transport_settings().max_concurrent_bidi_streams;
    auto executor = co_await asio::this_coro::executor;

    // The stream is a parameter and the lambda captures nothing, so the detached coroutine owns
    // all it uses and does not depend on serve still running.
    auto serve_one = [](p2p::BiStream stream) -> asio::awaitable<void> {
      auto request = co_await stream.recv.read_exact(8);
      if (!request) co_return;
      co_await stream.send.write_all(*request);
      (void)stream.send.finish();
    };
    auto serve = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) {
        auto stream = co_await s.accept_bi();
        P2P_REQUIRE(stream.has_value());
        // Each stream is answered in a coroutine of its own, so the loop keeps accepting while
        // earlier requests are still being read and answered.
        asio::co_spawn(executor, serve_one(std::move(*stream)), asio::detached);
      }
    };
    std::atomic<std::size_t> matched = 0;
    auto call = [&](std::size_t i) -> asio::awaitable<void> {
      auto stream = co_await c.open_bi();
      if (!stream) {
        ADD_FAILURE() << "open: " << stream.error().message;
        co_return;
      }
      // The number stays eight digits long, as read_exact(8) on both sides expects, and differs
      // for each call: call 5 sends 10000005. A reply that came back on the wrong stream therefore
      // does not match.
      const std::string request = std::to_string(10000000 + i);  // eight digits
      co_await stream->send.write_all(view(request));
      (void)stream->send.finish();
      auto reply = co_await stream->recv.read_exact(8);
      if (!reply) ADD_FAILURE() << "reply: " << reply.error().message;
      if (reply && text(*reply) == request) ++matched;
    };
    auto calls = [&]() -> asio::awaitable<void> {
      // decltype does not evaluate call(0); it only names the type that co_spawn gives with
      // deferred. Such an operation starts nothing until it is launched, so the vector can be
      // filled first.
      std::vector<decltype(asio::co_spawn(executor, call(0), asio::deferred))> ops;
      for (std::size_t i = 0; i < count; ++i)
        ops.push_back(asio::co_spawn(executor, call(i), asio::deferred));
      // All calls are launched together to go past the limit; awaiting them in turn would open one
      // stream at a time. wait_for_all cancels none when one fails, and matched shows any that
      // went wrong.
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    };
    co_await (serve() && calls());
    EXPECT_EQ(matched.load(), count);
  });
}

TEST(Endpoint, PushesBeyondTheStreamLimit) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [c, s] = co_await connect_pair(client, server);
    // More one-way streams than the client allows at once: each one read to its end
    // gives the listener a new one.
    const std::size_t count = 3 * p2p::mesh_transport_settings().max_concurrent_uni_streams;
    std::size_t pushed = 0;
    std::size_t received = 0;
    auto push = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) {
        auto stream = co_await s.open_uni();
        if (!stream) co_return;
        // Four digits for every index below 9000, which matches the read_exact(4) in take: push 0
        // sends 1000, push 1 sends 1001.
        const std::string body = std::to_string(1000 + i);
        if (!(co_await stream->write_all(view(body))).has_value() || !stream->finish().has_value()) co_return;
        ++pushed;
      }
    };
    auto take = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < count; ++i) {
        auto stream = co_await c.accept_uni();
        if (!stream) co_return;
        auto body = co_await stream->read_exact(4);
        // Comparing with the loop's own index also checks the order: the streams have to be
        // accepted in the order they were opened.
        if (body && text(*body) == std::to_string(1000 + i)) ++received;
      }
    };
    co_await (push() && take());
    EXPECT_EQ(pushed, count);
    EXPECT_EQ(received, count);
  });
}

// How the pusher ends a push after the client let go of it.
enum class PushEnd { Finish, Reset };

// The client reads each push's bytes and lets the stream go before the push ends; the pusher then
// ends it: past the stream limit, every further push needs the stream given back, once, and
// nothing of a stream let go of comes back as one to accept (the last push is the next accepted).
asio::awaitable<void> pushes_let_go_of(PushEnd end) {
  auto server = co_await bind_endpoint(1);
  auto client = co_await bind_endpoint(2);
  auto [c, s] = co_await connect_pair(client, server);
  const std::size_t count = 3 * p2p::mesh_transport_settings().max_concurrent_uni_streams;
  // Carries one signal per numbered push, sent once the client has dropped its stream. With room
  // for one, take can go on to the next accept without waiting for the pusher.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> let_go(
      co_await asio::this_coro::executor, 1);
  std::size_t pushed = 0;
  std::vector<std::string> received;
  auto push = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < count; ++i) {
      auto stream = co_await s.open_uni();
      if (!stream) co_return;
      const std::string body = std::to_string(1000 + i);
      if (!(co_await stream->write_all(view(body))).has_value()) co_return;
      // Holds the end back until the client has let go, so each round runs in the same order:
      // write, read, let go, end. Without the wait the end could arrive first.
      co_await let_go.async_receive(asio::use_awaitable);
      ++pushed;
      // The client has stopped the stream: its end may or may not still go out.
      if (end == PushEnd::Reset)
        stream->reset(7);
      else
        (void)stream->finish();
    }
    // This push needs a stream given back like those before it. Its 9999 differs from the numbered
    // bodies, and it is finished without waiting for a signal because take sends none for it.
    auto last = co_await s.open_uni();
    if (!last || !(co_await last->write_all(view("9999"))).has_value() || !last->finish()) co_return;
    ++pushed;
  };
  auto take = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i <= count; ++i) {
      {
        // The inner block matters: the stream is destroyed at its end, before the signal goes out.
        // Without it the stream would still be held while the pusher was ending it.
        auto stream = co_await c.accept_uni();
        if (!stream) co_return;
        auto body = co_await stream->read_exact(4);
        received.push_back(body ? text(*body) : "error: " + body.error().message);
      }
      if (i < count) co_await let_go.async_send(boost::system::error_code{}, asio::use_awaitable);
    }
  };
  co_await (push() && take());
  EXPECT_EQ(pushed, count + 1);
  // The size is required first because the loop below indexes the vector. A dropped stream that
  // came back as a new one would take a place in it and shift the later entries.
  P2P_REQUIRE(received.size() == count + 1);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(received[i], std::to_string(1000 + i));
  EXPECT_EQ(received.back(), "9999");
}

TEST(Endpoint, PushesLetGoOfBeforeTheirEndGiveTheirStreamBack) {
  run_async([]() -> asio::awaitable<void> { co_await pushes_let_go_of(PushEnd::Finish); });
}

TEST(Endpoint, PushesLetGoOfAndThenResetByThePeerGiveTheirStreamBackOnce) {
  run_async([]() -> asio::awaitable<void> { co_await pushes_let_go_of(PushEnd::Reset); });
}

TEST(Endpoint, ClosingTheEndpointEndsItsConnectionsAndWatches) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [c, s] = co_await connect_pair(client, server);

    auto watch = client.watch_addresses();
    auto current = co_await watch.next();
    P2P_REQUIRE(current.has_value());
    EXPECT_EQ(current->node_id, client.node_id());
    for (const auto& a : current->direct_addresses()) EXPECT_EQ(a.port, client.port());

    co_await client.close();
    EXPECT_TRUE(client.is_closed());
    // The same close looks different from each end: the client's connection reports its endpoint's
    // closing, the server's an ordinary close by the peer.
    auto reason = co_await c.closed();
    P2P_REQUIRE(reason.has_value());
    EXPECT_EQ(reason->kind, p2p::CloseReason::Kind::EndpointClosed);
    auto peer = co_await s.closed();
    P2P_REQUIRE(peer.has_value());
    EXPECT_EQ(peer->kind, p2p::CloseReason::Kind::ClosedByPeer);
    EXPECT_FALSE((co_await watch.next()).has_value());
    auto late = co_await client.connect(loopback_address(server), kAlpn);
    P2P_REQUIRE(!(late.has_value()));
    EXPECT_EQ(late.error().message, "endpoint closed");
  });
}

TEST(EndpointBind, ModesAndErrorsOfTheMeshBinding) {
  run_async([]() -> asio::awaitable<void> {
    p2p::BindMode::SelfHost self_host;
    self_host.pkarr_url = "https://pkarr.example/pkarr";
    p2p::BindMode mode{self_host};  // named: g++ 12 frees brace-initialised co_await temporaries twice
    auto bound = co_await p2p::endpoint_bind(test_key(1), mode);
    P2P_REQUIRE(bound.has_value());
    EXPECT_EQ(bound->node_id(), test_key(1).public_key());
    // Up to three keep-alives, at 3, 6 and 9 seconds, fall within one idle limit, so a single lost
    // one need not end a quiet connection.
    EXPECT_EQ(bound->transport().keep_alive, std::chrono::seconds(3));
    EXPECT_EQ(bound->transport().idle_timeout, std::chrono::seconds(10));
    // One pkarr URL gives a publisher and a resolver; no DNS origin is set, so no lookup joins
    // them.
    EXPECT_EQ(bound->discovery().services.size(), 2u);
    EXPECT_TRUE(bound->discovery().relay_urls.empty());

    self_host.pkarr_url = "plain words";
    mode.value = self_host;
    auto bad = co_await p2p::endpoint_bind(test_key(1), mode);
    P2P_REQUIRE(!(bad.has_value()));
    // The URL parser's text is kept and display() puts the transport's prefix before it, as the
    // last check shows on its own with boom.
    EXPECT_TRUE(bad.error().display().starts_with("p2p transport error: invalid URL \"plain words\""))
        << bad.error().display();

    crypto::SecretKey seed(std::array<std::uint8_t, 32>{5});
    auto lan = co_await p2p::transport_bind(seed);
    P2P_REQUIRE(lan.has_value());
    // The id is worked out here from the seed by another route, which holds the endpoint to the
    // Ed25519 public key of exactly this seed: a first byte of 5 and 31 zeros.
    EXPECT_EQ(lan->node_id(), crypto::Ed25519KeyPair::from_seed(seed.view()).public_key());
    EXPECT_FALSE(lan->discovery().layer_defaults);
    EXPECT_TRUE(lan->discovery().services.empty());
    EXPECT_EQ(p2p::TransportError{"boom"}.display(), "p2p transport error: boom");
  });
}

}  // namespace
