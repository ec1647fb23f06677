// Runs coroutine tests on a small multi-threaded io_context and binds endpoints that
// reach each other over loopback.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/secret_key.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/endpoint_bind.hpp"

namespace p2p_test {

namespace asio = boost::asio;

// Runs `body` to its end with `threads_count` threads on a fresh io_context, then waits until
// every task the test started has finished: a timer or task left behind fails the test.
inline void run_async(std::function<asio::awaitable<void>()> body,
                      std::chrono::seconds bound = std::chrono::seconds(60), int threads_count = 3) {
  asio::io_context io;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < threads_count; ++i) threads.emplace_back([&] { io.run_for(bound); });
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(finished) << "the test body did not finish";
  EXPECT_TRUE(io.stopped()) << "work was left behind after the test body finished";
}

inline const std::string kAlpn(p2p::kMeshAlpn);

inline crypto::Ed25519KeyPair test_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

inline p2p::EndpointConfig test_config(std::uint8_t n, p2p::TransportSettings transport,
                                       std::vector<std::string> alpns) {
  return p2p::EndpointConfig{test_key(n), std::move(alpns), transport, {}};
}

inline p2p::EndpointConfig test_config(std::uint8_t n, p2p::TransportSettings transport) {
  std::vector<std::string> alpns;
  alpns.emplace_back(p2p::kMeshAlpn);
  return test_config(n, transport, std::move(alpns));
}

inline p2p::EndpointConfig test_config(std::uint8_t n) {
  return test_config(n, p2p::mesh_transport_settings());
}

inline asio::awaitable<p2p::Endpoint> bind_endpoint(p2p::EndpointConfig config) {
  auto ep = co_await p2p::Endpoint::bind(std::move(config));
  if (!ep) throw std::runtime_error("bind failed: " + ep.error().message);
  co_return std::move(*ep);
}

inline asio::awaitable<p2p::Endpoint> bind_endpoint(std::uint8_t n) {
  p2p::EndpointConfig config = test_config(n);
  co_return co_await bind_endpoint(std::move(config));
}

// The endpoint's address on 127.0.0.1.
inline p2p::NodeAddress loopback_address(const p2p::Endpoint& ep) {
  p2p::NodeAddress out;
  out.node_id = ep.node_id();
  out.addrs.insert(p2p::SocketAddr::v4_addr({127, 0, 0, 1}, ep.port()));
  return out;
}

// `n` bytes that repeat only over long stretches, so that a piece out of place shows.
inline base::Bytes byte_pattern(std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + i / 65536) & 0xff);
  return out;
}

// The mesh's transport settings with packets of the network's size on loopback paths too: a
// bulk transfer then takes many packets to a batch.
inline p2p::TransportSettings network_sized() {
  p2p::TransportSettings transport = p2p::mesh_transport_settings();
  transport.loopback_packet_size = 0;
  return transport;
}

// The i-th piece of `size` bytes of a transfer: the pattern, led by its number, so that a piece out
// of place or repeated shows.
inline base::Bytes numbered_piece(std::uint64_t i, std::size_t size) {
  base::Bytes out = byte_pattern(size);
  std::memcpy(out.data(), &i, sizeof i);
  return out;
}

// Ends a test coroutine when a precondition of the rest fails (gtest's ASSERT macros
// cannot return from a coroutine); run_async reports the failure.
inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("requirement failed: " + what);
}

#define P2P_REQUIRE(cond) ::p2p_test::require(static_cast<bool>(cond), #cond)

// Texts the client branches on must never come from this layer itself.
inline void expect_neutral(const std::string& text) {
  for (const char* word : {"cert", "device_", "unknown method"}) {
    EXPECT_EQ(text.find(word), std::string::npos) << "\"" << text << "\" contains \"" << word << "\"";
  }
}

// Writes `sent` over a new stream of `dialled`, piece by piece as `sizes` cuts it, while
// `accepted` echoes every piece back as it arrives (so that both directions carry the same bytes
// in the same pieces); the echo must be `sent` whole and nothing more. Closes `dialled` after.
inline asio::awaitable<void> echo_in_pieces(p2p::Connection& dialled, p2p::Connection& accepted,
                                            const base::Bytes& sent, const std::vector<std::size_t>& sizes) {
  using namespace asio::experimental::awaitable_operators;
  auto echo = [&]() -> asio::awaitable<void> {
    auto stream = co_await accepted.accept_bi();
    P2P_REQUIRE(stream.has_value());
    for (std::size_t n : sizes) {
      auto part = co_await stream->recv.read_exact(n);
      P2P_REQUIRE(part.has_value());
      P2P_REQUIRE((co_await stream->send.write_all(*part)).has_value());
    }
    EXPECT_TRUE(stream->send.finish().has_value());
    co_await accepted.closed();
  };
  auto exchange = [&]() -> asio::awaitable<void> {
    auto stream = co_await dialled.open_bi();
    P2P_REQUIRE(stream.has_value());
    auto write = [&]() -> asio::awaitable<void> {
      std::size_t at = 0;
      for (std::size_t n : sizes) {
        P2P_REQUIRE((co_await stream->send.write_all(base::ByteView(sent.data() + at, n))).has_value());
        at += n;
      }
      EXPECT_TRUE(stream->send.finish().has_value());
    };
    auto read = [&]() -> asio::awaitable<void> {
      auto back = co_await stream->recv.read_exact(sent.size());
      P2P_REQUIRE(back.has_value());
      EXPECT_TRUE(*back == sent);
      EXPECT_FALSE((co_await stream->recv.read_exact(1)).has_value());
    };
    co_await (write() && read());
    dialled.close(0, "done");
  };
  co_await (echo() && exchange());
}

// What a numbered transfer moved.
struct PieceCounts {
  std::uint64_t written = 0;
  std::uint64_t read = 0;
};

// Numbered pieces of `size` bytes over one new unidirectional stream from `from` to `to`, each
// checked as it arrives, until `enough` (asked after each piece read) answers true or `most` pieces
// have gone; the stream is then finished and read to its end.
inline asio::awaitable<PieceCounts> numbered_transfer(p2p::Connection& from, p2p::Connection& to,
                                                      std::size_t size, std::uint64_t most,
                                                      std::function<asio::awaitable<bool>()> enough) {
  using namespace asio::experimental::awaitable_operators;
  std::atomic<bool> stop{false};
  PieceCounts counts;
  auto writer = [&]() -> asio::awaitable<void> {
    auto stream = co_await from.open_uni();
    P2P_REQUIRE(stream.has_value());
    while (!stop.load() && counts.written < most) {
      P2P_REQUIRE((co_await stream->write_all(numbered_piece(counts.written, size))).has_value());
      ++counts.written;
    }
    EXPECT_TRUE(stream->finish().has_value());
  };
  auto reader = [&]() -> asio::awaitable<void> {
    auto stream = co_await to.accept_uni();
    P2P_REQUIRE(stream.has_value());
    for (;;) {
      auto got = co_await stream->read_exact(size);
      if (!got) break;  // the end of the stream
      EXPECT_TRUE(*got == numbered_piece(counts.read, size)) << "piece " << counts.read;
      ++counts.read;
      if (!stop.load() && co_await enough()) stop = true;
    }
  };
  co_await (writer() && reader());
  co_return counts;
}

}  // namespace p2p_test
