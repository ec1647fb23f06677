// The little protocol both QUIC benchmarks speak, and what they share to run it.
//
// Each stream starts with an opcode byte. 'E': one frame follows and is echoed. 'S': a given
// number of frames follow, then one byte 'k' answers. A frame is a 4-byte big-endian length and
// the body. Each side runs on a runtime of its own, as it would in a process of its own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "p2p/endpoint.hpp"

namespace p2p_echo {

namespace asio = boost::asio;

inline base::Bytes make_frame(std::size_t body) {
  base::Bytes f(4 + body);
  f[0] = static_cast<std::uint8_t>(body >> 24);
  f[1] = static_cast<std::uint8_t>(body >> 16);
  f[2] = static_cast<std::uint8_t>(body >> 8);
  f[3] = static_cast<std::uint8_t>(body);
  for (std::size_t i = 4; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i);
  return f;
}

inline std::size_t frame_length(const std::uint8_t* b) {
  return (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
}

// A fixed node key per number, so runs compare alike.
inline crypto::Ed25519KeyPair key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// The value below which the fraction `q` of `values` lies.
inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const auto at =
      std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// The middle value; of an even count, the mean of the two middle ones.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const std::size_t half = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half), values.end());
  const double upper = values[half];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
  return (lower + upper) / 2;
}

// Each repetition's figure, read back from the reporter. Google Benchmark also runs a
// benchmark's body to find how many iterations a repetition takes; those runs are not
// repetitions, and a figure gathered in the body would count them as such.
class RepetitionsReporter : public benchmark::ConsoleReporter {
 public:
  // Every repetition's `counter` (times `scale`) of the benchmarks whose names start with `prefix`.
  void collect(std::string prefix, std::string counter, std::vector<double>* into, double scale = 1.0) {
    wanted_.push_back({std::move(prefix), std::move(counter), into, scale});
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      for (const auto& w : wanted_) {
        if (!run.benchmark_name().starts_with(w.prefix)) continue;
        const auto it = run.counters.find(w.counter);
        if (it != run.counters.end()) w.into->push_back(it->second.value * w.scale);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  struct Wanted {
    std::string prefix, counter;
    std::vector<double>* into;
    double scale;
  };
  std::vector<Wanted> wanted_;
};

inline constexpr double kPerMiB = 1.0 / (1024.0 * 1024.0);

inline asio::awaitable<void> serve_stream(p2p::BiStream s, std::size_t bulk_frames) {
  auto op = co_await s.recv.read_exact(1);
  if (!op) co_return;
  if ((*op)[0] == 'E') {
    auto head = co_await s.recv.read_exact(4);
    if (!head) co_return;
    auto body = co_await s.recv.read_exact(frame_length(head->data()));
    if (!body) co_return;
    co_await s.send.write_all(std::move(*head));
    co_await s.send.write_all(std::move(*body));
  } else {
    for (std::size_t i = 0; i < bulk_frames; ++i) {
      auto head = co_await s.recv.read_exact(4);
      if (!head) co_return;
      auto body = co_await s.recv.read_exact(frame_length(head->data()));
      if (!body) co_return;
    }
    const std::uint8_t ack = 'k';
    co_await s.send.write_all(base::ByteView(&ack, 1));
  }
  (void)s.send.finish();
}

inline asio::awaitable<void> serve(p2p::Connection conn, std::size_t bulk_frames) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    asio::co_spawn(executor, serve_stream(std::move(*s), bulk_frames), asio::detached);
  }
}

// The command line of a benchmark with `repetitions` repetitions of each benchmark, taken in
// random turns, unless it chooses repetitions itself: a slower or faster spell of the machine
// then falls on both sides of a ratio.
struct RepeatedArgs {
  std::string repetitions;
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args;
  int count = 0;

  RepeatedArgs(int argc, char** argv, int times)
      : repetitions("--benchmark_repetitions=" + std::to_string(times)), args(argv, argv + argc) {
    const bool chosen = std::any_of(args.begin() + 1, args.end(), [](const char* a) {
      return std::string_view(a).starts_with("--benchmark_repetitions");
    });
    if (!chosen) {
      args.push_back(repetitions.data());
      args.push_back(interleave.data());
    }
    count = static_cast<int>(args.size());
  }
};

// An io_context run by `count` threads until it is destroyed.
struct ThreadedRuntime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  explicit ThreadedRuntime(int count) {
    for (int i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The threads' ids in the system, for holding them to processors. Each thread takes one
  // task, which waits until every thread has taken one.
  std::vector<pid_t> thread_ids() {
    std::vector<pid_t> ids(threads.size(), 0);
    std::mutex m;
    std::condition_variable cv;
    std::size_t taken = 0, left = 0;
    for (std::size_t i = 0; i < threads.size(); ++i) {
      asio::post(io, [&, i] {
        std::unique_lock lock(m);
        ids[i] = ::gettid();
        ++taken;
        cv.notify_all();
        cv.wait(lock, [&] { return taken == threads.size(); });
        ++left;
        cv.notify_all();
      });
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return left == threads.size(); });
    return ids;
  }
  ~ThreadedRuntime() {
    work.reset();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }
};

}  // namespace p2p_echo
