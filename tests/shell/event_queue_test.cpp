/*
 * Checks that events pushed from one or several threads reach the sink in order and without loss.
 * A push hands a drain function to the fake loop, and the sink runs when run_all() calls that
 * function. Names record what arrived, so order and completeness can be read from one list.
 */
#include "shell/event_queue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {
namespace {

// Stands in for the main loop: posted functions wait until run_all().
struct FakeMainLoop {
  std::mutex lock;
  std::vector<std::function<void()>> posted;
  void post(std::function<void()> fn) {
    std::lock_guard guard(lock);
    posted.push_back(std::move(fn));
  }
  void run_all() {
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        // The lock is held just for the swap. A function that posts again while it runs would
        // otherwise block on this mutex, and the outer loop picks up what it posted.
        std::lock_guard guard(lock);
        batch.swap(posted);
      }
      if (batch.empty()) return;
      for (auto& fn : batch) fn();
    }
  }
};

TEST(EventQueue, DeliversInPushOrderWithOneDrainPerBatch) {
  FakeMainLoop loop;
  std::vector<std::string> seen;
  EventQueue queue([&](std::function<void()> fn) { loop.post(std::move(fn)); },
                   [&](const PageEvent& e) { seen.push_back(e.name); });
  queue.push({"a", ""});
  queue.push({"b", ""});
  queue.push({"c", ""});
  EXPECT_EQ(loop.posted.size(), 1u);
  EXPECT_TRUE(seen.empty());  // nothing runs before the main loop does
  loop.run_all();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  // The earlier drain has finished, so this push has to post a new one or "d" would never arrive.
  queue.push({"d", ""});
  loop.run_all();
  EXPECT_EQ(seen.back(), "d");
}

TEST(EventQueue, KeepsEachThreadsOrderAndLosesNothing) {
  FakeMainLoop loop;
  std::vector<std::string> seen;
  EventQueue queue([&](std::function<void()> fn) { loop.post(std::move(fn)); },
                   [&](const PageEvent& e) { seen.push_back(e.name); });
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue.push({std::to_string(t) + ":" + std::to_string(i), ""});
    });
  }
  // Drain concurrently with the producers, as the main loop would.
  std::thread consumer([&] {
    for (int i = 0; i < 50; ++i) loop.run_all();
  });
  for (auto& p : producers) p.join();
  consumer.join();
  // The consumer may use up its 50 rounds before the producers end, so what is left is delivered
  // here, after both joins.
  loop.run_all();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& name : seen) {
    int t = std::stoi(name.substr(0, name.find(':')));
    int i = std::stoi(name.substr(name.find(':') + 1));
    // For "2:17", next[2] must be 17 and then becomes 18. Threads may interleave freely, but a
    // gap, repeat or swap within one thread fails.
    EXPECT_EQ(i, next[t]) << name;
    next[t] = i + 1;
  }
}

}  // namespace
}  // namespace shell
