// Where stream calls go on: a caller always resumes on its own executor, and a long
// run of calls that answer at once does not pile up on the stack.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;

constexpr int kBytes = 20000;

std::uint8_t byte_at(int i) { return static_cast<std::uint8_t>(i * 7 + 3); }

// Two endpoints on loopback, connected, and a stream the dialling side opened.
struct OpenedStream {
  p2p::Endpoint server;
  p2p::Endpoint client;
  p2p::Connection dialled;
  p2p::Connection accepted;
  p2p::BiStream stream;
  std::optional<p2p::BiStream> incoming;  // the peer's side, once accepted

  asio::awaitable<void> close() {
    co_await client.close();
    co_await server.close();
  }
};

asio::awaitable<OpenedStream> open_stream() {
  auto server = co_await bind_endpoint(1);
  auto client = co_await bind_endpoint(2);
  auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
  P2P_REQUIRE(dialled.has_value() && accepted.has_value());
  auto stream = co_await dialled->open_bi();
  P2P_REQUIRE(stream.has_value());
  co_return OpenedStream{std::move(server), std::move(client), std::move(*dialled), std::move(*accepted),
                         std::move(*stream), std::nullopt};
}

// The same, with the stream's first byte sent, and read by the side that accepted it.
asio::awaitable<OpenedStream> open_and_accept() {
  auto pair = co_await open_stream();
  const std::uint8_t b0 = byte_at(0);
  P2P_REQUIRE((co_await pair.stream.send.write_all(base::ByteView(&b0, 1))).has_value());
  auto incoming = co_await pair.accepted.accept_bi();
  P2P_REQUIRE(incoming.has_value());
  P2P_REQUIRE((co_await incoming->recv.read_exact(1)).has_value());
  pair.incoming.emplace(std::move(*incoming));
  co_return pair;
}

TEST(StreamResume, CallersGoOnOnTheirOwnExecutorAndLongRunsOfReadyReadsStayFlat) {
  // The writing side runs on a runtime of its own, apart from the endpoints'.
  asio::io_context app_io;
  auto app_work = asio::make_work_guard(app_io);
  std::thread app_thread([&] { app_io.run(); });

  run_async([&]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());

    // One byte per call, then the end of the stream; every call must give the writer
    // back to its own thread.
    auto stream = std::make_shared<std::optional<p2p::BiStream>>();
    auto write_all = [&]() -> asio::awaitable<bool> {
      auto opened = co_await dialled->open_bi();
      bool own = app_io.get_executor().running_in_this_thread();
      if (!opened) co_return false;
      for (int i = 0; i < kBytes; ++i) {
        const std::uint8_t b = byte_at(i);
        if (!co_await opened->send.write_all(base::ByteView(&b, 1))) co_return false;
        own = own && app_io.get_executor().running_in_this_thread();
      }
      own = own && opened->send.finish().has_value();
      stream->emplace(std::move(*opened));
      co_return own;
    };
    EXPECT_TRUE(co_await asio::co_spawn(app_io, write_all(), asio::use_awaitable));

    // Every byte is here before the reader starts, so nearly every read answers at
    // once, on the endpoints' own runtime.
    auto incoming = co_await accepted->accept_bi();
    P2P_REQUIRE(incoming.has_value());
    auto last = co_await incoming->recv.read_exact(kBytes);  // waits for all of them
    P2P_REQUIRE(last.has_value());
    P2P_REQUIRE((co_await incoming->send.write_all(*last)).has_value());
    P2P_REQUIRE(incoming->send.finish().has_value());

    // The echo is read back one byte at a time on the writer's runtime: reads woken by
    // arriving packets resume there too.
    auto read_back = [&]() -> asio::awaitable<int> {
      int good = 0;
      for (int i = 0; i < kBytes; ++i) {
        auto b = co_await (*stream)->recv.read_exact(1);
        if (!b || (*b)[0] != byte_at(i) || !app_io.get_executor().running_in_this_thread()) co_return good;
        ++good;
      }
      co_return good;
    };
    EXPECT_EQ(co_await asio::co_spawn(app_io, read_back(), asio::use_awaitable), kBytes);
    stream->reset();

    co_await client.close();
    co_await server.close();
  });
  app_work.reset();
  app_thread.join();
}

TEST(StreamResume, ALongRunOfCallsThatAnswerAtOnceOnTheEndpointsRuntime) {
  run_async([]() -> asio::awaitable<void> {
    auto pair = co_await open_stream();
    auto* stream = &pair.stream;
    auto* accepted = &pair.accepted;

    // Writes of one byte never wait, and reads of one byte from a full buffer neither.
    for (int i = 0; i < kBytes; ++i) {
      const std::uint8_t b = byte_at(i);
      P2P_REQUIRE((co_await stream->send.write_all(base::ByteView(&b, 1))).has_value());
    }
    P2P_REQUIRE(stream->send.finish().has_value());
    auto incoming = co_await accepted->accept_bi();
    P2P_REQUIRE(incoming.has_value());
    auto first = co_await incoming->recv.read_exact(1);
    P2P_REQUIRE(first.has_value());
    EXPECT_EQ((*first)[0], byte_at(0));
    // Time for the rest to arrive: the reads below then find their byte waiting.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    int good = 1;
    for (int i = 1; i < kBytes; ++i) {
      auto b = co_await incoming->recv.read_exact(1);
      if (!b || (*b)[0] != byte_at(i)) break;
      ++good;
    }
    EXPECT_EQ(good, kBytes);

    co_await pair.close();
  });
}

TEST(StreamResume, AReaderWokenWithEverythingBufferedLetsOtherWorkRunWhileItReads) {
  // One thread: work queued to the runtime runs only when the reader lets it.
  run_async(
      []() -> asio::awaitable<void> {
        auto pair = co_await open_and_accept();

        // The reader waits for the next byte; the rest then arrives at once and wakes it on
        // the endpoint's strand, where every read of one byte answers at once.
        auto executor = co_await asio::this_coro::executor;
        int reads = 0;
        int reads_when_other_work_ran = -1;
        auto read_rest = [&]() -> asio::awaitable<int> {
          for (int i = 1; i < kBytes; ++i) {
            auto b = co_await pair.incoming->recv.read_exact(1);
            if (!b || (*b)[0] != byte_at(i)) co_return reads;
            if (i == 1) asio::post(executor, [&] { reads_when_other_work_ran = reads; });
            ++reads;
          }
          co_return reads;
        };
        auto write_rest = [&]() -> asio::awaitable<bool> {
          base::Bytes rest;
          for (int i = 1; i < kBytes; ++i) rest.push_back(byte_at(i));
          const bool wrote = (co_await pair.stream.send.write_all(std::move(rest))).has_value();
          co_return wrote && pair.stream.send.finish().has_value();
        };
        auto [good, wrote] = co_await (read_rest() && write_rest());
        EXPECT_TRUE(wrote);
        EXPECT_EQ(good, kBytes - 1);
        // The work queued after the first of them ran within a few dozen reads, not after
        // the whole run.
        EXPECT_GE(reads_when_other_work_ran, 1);
        EXPECT_LT(reads_when_other_work_ran, 100);

        co_await pair.close();
      },
      std::chrono::seconds(60), 1);
}

TEST(StreamResume, AWaitBegunOnTheStrandEndsWhenItsCallerGivesUp) {
  run_async(
      []() -> asio::awaitable<void> {
        auto pair = co_await open_and_accept();

        // Woken on the strand by the next byte, the reader asks right there for one more,
        // which never comes, and gives up on it after a moment.
        auto executor = co_await asio::this_coro::executor;
        auto read_then_give_up = [&]() -> asio::awaitable<bool> {
          auto second = co_await pair.incoming->recv.read_exact(1);
          if (!second || (*second)[0] != byte_at(1)) co_return false;
          asio::steady_timer patience(executor, std::chrono::milliseconds(50));
          auto outcome =
              co_await (pair.incoming->recv.read_exact(1) || patience.async_wait(asio::use_awaitable));
          co_return outcome.index() == 1;
        };
        auto write_one = [&]() -> asio::awaitable<bool> {
          const std::uint8_t b1 = byte_at(1);
          co_return (co_await pair.stream.send.write_all(base::ByteView(&b1, 1))).has_value();
        };
        auto [gave_up, wrote] = co_await (read_then_give_up() && write_one());
        EXPECT_TRUE(wrote);
        EXPECT_TRUE(gave_up);

        co_await pair.close();
      },
      std::chrono::seconds(60), 1);
}

}  // namespace
