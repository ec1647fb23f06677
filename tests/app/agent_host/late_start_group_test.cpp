// The start-up's follow-up to its late starts (the heap handed back once they have all ended): it
// runs once, after the last of them has ended, whichever ends last, and at once when all have.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app/runtime/late_start.hpp"
#include "base/runtime.hpp"
#include "base/wake_signal.hpp"

namespace {

using app::runtime::after_all_started;
using app::runtime::LateStart;

// Late starts whose tasks each run until released.
struct HeldStarts {
  explicit HeldStarts(int count) {
    for (int i = 0; i < count; ++i) {
      releases.push_back(std::make_unique<base::WakeSignal>(runtime.executor()));
      starts.push_back(
          std::make_unique<LateStart>(runtime.executor(), [this, i]() -> boost::asio::awaitable<void> {
            ++begun;
            co_await releases[i]->wait();
          }));
    }
  }
  std::vector<LateStart*> all() const {
    std::vector<LateStart*> out;
    for (const auto& start : starts) out.push_back(start.get());
    return out;
  }
  // Ends start `i` and waits until it has: its task and the work held for it have run.
  void end(int i) {
    std::promise<void> released;
    starts[i]->after_start([&released] { released.set_value(); });
    releases[i]->notify();
    released.get_future().wait();
    // The start counts as ended once it has found nothing more held, just after.
    while (!starts[i]->started()) std::this_thread::yield();
  }

  base::Runtime runtime;
  std::atomic<int> begun{0};
  std::vector<std::unique_ptr<base::WakeSignal>> releases;
  std::vector<std::unique_ptr<LateStart>> starts;
};

TEST(LateStartGroup, TheFollowUpRunsOnceAfterTheLastStartHasEndedWhicheverItIs) {
  for (const std::vector<int>& order : {std::vector{0, 1, 2}, std::vector{2, 0, 1}, std::vector{1, 2, 0}}) {
    HeldStarts held(3);
    held.starts[order[0]]->begin();  // the others are begun by the follow-up's wait
    std::atomic<int> runs{0};
    std::promise<void> ran;
    after_all_started(held.all(), [&] {
      if (++runs == 1) ran.set_value();
    });
    auto done = ran.get_future();
    for (std::size_t n = 0; n < order.size(); ++n) {
      EXPECT_EQ(runs.load(), 0) << "ran before start " << order[n] << " ended";
      held.end(order[n]);
    }
    done.wait();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(held.begun.load(), 3);
  }
}

TEST(LateStartGroup, WhenEveryStartHasEndedTheFollowUpRunsAtOnce) {
  HeldStarts held(2);
  held.end(0);
  held.end(1);
  int runs = 0;
  after_all_started(held.all(), [&runs] { ++runs; });
  EXPECT_EQ(runs, 1);
  after_all_started({}, [&runs] { ++runs; });
  EXPECT_EQ(runs, 2);
}

}  // namespace
