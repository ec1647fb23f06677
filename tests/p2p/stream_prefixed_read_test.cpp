// read_prefixed against the plain reads it stands for (read_exact of the 4-byte length, then
// of the body): the same stream, written in pieces that cut heads and bodies at every kind of
// place, must read as the same messages and end with the same error.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kChunk = 64 * 1024;  // the size of a receive buffer chunk

base::Bytes prefixed_pattern(std::uint32_t n, std::uint8_t seed) {
  base::Bytes out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i * 7 + seed));
  return out;
}

// What one way of reading made of a stream: each message as "length:first-last" (or "over"),
// then the error that ended it.
using Transcript = std::vector<std::string>;

std::string describe(std::uint32_t length, const base::Bytes& body) {
  if (body.size() != length) return "wrong size " + std::to_string(body.size());
  std::string out = std::to_string(length);
  if (!body.empty()) out += ":" + std::to_string(body.front()) + "-" + std::to_string(body.back());
  std::uint64_t sum = 0;
  for (std::uint8_t b : body) sum = sum * 31 + b;
  return out + "#" + std::to_string(sum);
}

asio::awaitable<Transcript> read_plain(p2p::RecvStream& stream, std::size_t limit) {
  Transcript out;
  for (;;) {
    auto head = co_await stream.read_exact(4);
    if (!head) {
      out.push_back("error: " + head.error().message);
      co_return out;
    }
    const std::uint32_t n = (std::uint32_t{(*head)[0]} << 24) | (std::uint32_t{(*head)[1]} << 16) |
                            (std::uint32_t{(*head)[2]} << 8) | std::uint32_t{(*head)[3]};
    if (n > limit) {
      out.push_back("over " + std::to_string(n));
      co_return out;
    }
    auto body = co_await stream.read_exact(n);
    if (!body) {
      out.push_back("error: " + body.error().message);
      co_return out;
    }
    out.push_back(describe(n, *body));
  }
}

asio::awaitable<Transcript> read_fast(p2p::RecvStream& stream, std::size_t limit) {
  Transcript out;
  for (;;) {
    auto message = co_await stream.read_prefixed(limit);
    if (!message) {
      out.push_back("error: " + message.error().message);
      co_return out;
    }
    if (message->over_limit) {
      out.push_back("over " + std::to_string(message->length));
      co_return out;
    }
    out.push_back(describe(message->length, message->body));
  }
}

struct Case {
  const char* name;
  base::Bytes bytes;
  std::size_t piece;  // written in pieces of this size
  std::size_t limit;
  std::size_t messages;  // whole messages before the end
};

base::Bytes joined(const std::vector<std::uint32_t>& sizes) {
  base::Bytes out;
  std::uint8_t seed = 1;
  for (std::uint32_t n : sizes) {
    const base::Bytes one = prefixed_pattern(n, seed++);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

base::Bytes cut(base::Bytes bytes, std::size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

std::vector<Case> cases() {
  const std::vector<std::uint32_t> around_chunks = {0,          1,      3,          kChunk - 4,
                                                    kChunk - 3, kChunk, kChunk + 1, 70'000};
  return {
      {"small messages, byte by byte", joined({0, 1, 2, 5, 0, 9}), 1, 1 << 20, 6},
      {"heads and bodies split at odd places", joined({3, 11, 0, 200, 7}), 3, 1 << 20, 5},
      {"around the buffer chunk's size", joined(around_chunks), 7919, 1 << 20, around_chunks.size()},
      {"the same, written at once", joined(around_chunks), 1 << 22, 1 << 20, around_chunks.size()},
      {"larger than the stream window", joined({3 << 20, 5, (1 << 20) + 13}), 100'003, 4 << 20, 3},
      {"length exactly at the limit, then over it", joined({100, 101}), 50, 100, 1},
      {"ends inside a head", cut(joined({10, 10}), 12), 5, 1 << 20, 1},
      {"ends inside a body", cut(joined({10, 10}), 3), 5, 1 << 20, 1},
      {"ends right after a message", joined({10}), 2, 1 << 20, 1},
  };
}

// Writes `c.bytes` on a new stream in pieces and finishes it.
asio::awaitable<void> write_case(p2p::Connection& conn, const Case& c) {
  auto stream = co_await conn.open_uni();
  P2P_REQUIRE(stream.has_value());
  for (std::size_t at = 0; at < c.bytes.size(); at += c.piece) {
    const std::size_t n = std::min(c.piece, c.bytes.size() - at);
    EXPECT_TRUE((co_await stream->write_all(base::ByteView(c.bytes.data() + at, n))).has_value());
  }
  EXPECT_TRUE(stream->finish().has_value());
}

TEST(PrefixedRead, ReadsAsThePlainReadsDoAcrossBufferEdges) {
  const auto all = cases();
  run_async([&]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());
    for (const Case& c : all) {
      // The same bytes on two streams, one read each way; the reads wait while the bytes arrive.
      auto read_both = [&]() -> asio::awaitable<std::pair<Transcript, Transcript>> {
        auto first = co_await accepted->accept_uni();
        P2P_REQUIRE(first.has_value());
        Transcript plain = co_await read_plain(*first, c.limit);
        auto second = co_await accepted->accept_uni();
        P2P_REQUIRE(second.has_value());
        Transcript fast = co_await read_fast(*second, c.limit);
        co_return std::pair{std::move(plain), std::move(fast)};
      };
      auto write_both = [&]() -> asio::awaitable<void> {
        co_await write_case(*dialled, c);
        co_await write_case(*dialled, c);
      };
      auto transcripts = co_await (read_both() && write_both());
      const auto& [plain, fast] = transcripts;
      EXPECT_EQ(fast, plain) << c.name;
      EXPECT_EQ(plain.size(), c.messages + 1) << c.name;
      EXPECT_TRUE(!plain.empty() && (plain.back().starts_with("error") || plain.back().starts_with("over")))
          << c.name;
    }
    accepted->close(0, "done");
  });
}

}  // namespace
