// The typed broadcast channel: lag reports, senders that never wait, receivers that start at their
// subscription and end with the last sender. (Order under load is shown on the agent event bus.)
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <vector>

#include "base/broadcast_channel.hpp"
#include "base/runtime.hpp"

namespace broadcast_channel_test {

using base::BroadcastLag;
using base::BroadcastReceiver;
using base::BroadcastSender;

// What one receiver read until its channel ended.
struct ReadLog {
  // Guards the two members below while a read_all coroutine writes them on a runtime thread. The
  // tests read them without it, but only after the coroutine's future is ready.
  std::mutex lock;
  std::vector<int> values;
  std::uint64_t lagged = 0;
};

// Takes the receiver by value, so it lives as long as the coroutine does. `log` is a reference and
// must outlive the run, which is why callers wait on the future before they look at it.
boost::asio::awaitable<void> read_all(BroadcastReceiver<int> receiver, ReadLog& log) {
  // An empty result means the channel has ended, and that ends the loop. The lock is taken after
  // the await, so it is not held while the coroutine is suspended.
  while (auto item = co_await receiver.receive()) {
    std::lock_guard guard(log.lock);
    if (auto* value = std::get_if<0>(&*item)) {
      log.values.push_back(*value);
    } else {
      log.lagged += std::get<1>(*item).count;
    }
  }
}

TEST(BroadcastChannel, StalledReceiverIsToldOnceWhatItLostThenGetsTheNewest) {
  struct Case {
    std::size_t room;
    int sent;
  };
  // With room for 64 and 70 sent, 6 are lost and 6 to 69 remain. With 1024 and 3000, 1976 are
  // lost. Exactly 1024 into 1024 loses nothing, so no report is due.
  for (const Case c : {Case{64, 70}, Case{1024, 3000}, Case{1024, 1024}}) {
    SCOPED_TRACE(c.room);
    base::Runtime runtime;
    BroadcastSender<int> sender(runtime.executor(), c.room);
    auto stalled = sender.subscribe();
    // The receiver reads nothing meanwhile; every send still returns at once.
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(sender.send(i));
    // The minimum keeps the unsigned subtraction from wrapping when fewer values are sent than
    // there is room for.
    const auto lost = static_cast<std::uint64_t>(c.sent) - std::min<std::uint64_t>(c.sent, c.room);
    EXPECT_EQ(stalled.lost(), lost);
    if (lost > 0) {
      auto report = stalled.try_receive();
      ASSERT_TRUE(report.has_value());
      ASSERT_EQ(report->index(), 1u);
      EXPECT_EQ(std::get<1>(*report), BroadcastLag{lost});
    }
    // The value sent equals its index, so the oldest one kept equals the number lost.
    for (int expected = static_cast<int>(lost); expected < c.sent; ++expected) {
      auto item = stalled.try_receive();
      ASSERT_TRUE(item.has_value());
      ASSERT_EQ(item->index(), 0u) << "a second lag report";
      EXPECT_EQ(std::get<0>(*item), expected);
    }
    // Empty is not ended: the sender is still alive, so more could come.
    EXPECT_FALSE(stalled.try_receive().has_value());
    EXPECT_FALSE(stalled.ended());
  }
}

TEST(BroadcastChannel, WithoutReceiversValuesAreDroppedAndLaterSubscribersStartAfterThem) {
  base::Runtime runtime;
  BroadcastSender<int> sender(runtime.executor(), 4);
  // False tells that nobody was subscribed. The value is gone, and neither receiver below sees it.
  EXPECT_FALSE(sender.send(1));
  auto early = sender.subscribe();
  EXPECT_TRUE(sender.send(2));
  auto late = sender.subscribe();
  EXPECT_TRUE(sender.send(3));
  EXPECT_EQ(std::get<0>(*early.try_receive()), 2);
  EXPECT_EQ(std::get<0>(*early.try_receive()), 3);
  EXPECT_EQ(std::get<0>(*late.try_receive()), 3);
  EXPECT_FALSE(late.try_receive().has_value());
}

TEST(BroadcastChannel, ReceiversEndOnlyWhenTheLastSenderIsGoneAndAllIsRead) {
  base::Runtime runtime(base::Runtime::Options{2, 1});
  // Optionals let the test destroy the two senders at chosen points.
  std::optional<BroadcastSender<int>> sender(std::in_place, runtime.executor(), 8);
  std::optional<BroadcastSender<int>> copy(std::in_place, *sender);
  ReadLog first;
  ReadLog second;
  // Nothing reads this receiver until the end of the test, so it shows the state of one with
  // values pending.
  auto waiting = sender->subscribe();
  // The subscription is made here, as the argument is evaluated, so 7 reaches the coroutine even
  // if it starts running after the send.
  auto first_done = boost::asio::co_spawn(runtime.executor(), read_all(sender->subscribe(), first),
                                          boost::asio::use_future);
  auto second_done = boost::asio::co_spawn(runtime.executor(), read_all(sender->subscribe(), second),
                                           boost::asio::use_future);
  copy->send(7);
  copy.reset();
  EXPECT_FALSE(waiting.ended());
  sender->send(8);
  sender.reset();
  first_done.get();
  second_done.get();
  EXPECT_EQ(first.values, (std::vector<int>{7, 8}));
  EXPECT_EQ(second.values, (std::vector<int>{7, 8}));
  // A receiver still holding values ends after reading them.
  EXPECT_FALSE(waiting.ended());
  EXPECT_EQ(std::get<0>(*waiting.try_receive()), 7);
  EXPECT_EQ(std::get<0>(*waiting.try_receive()), 8);
  EXPECT_TRUE(waiting.ended());
}

TEST(BroadcastChannel, CloseEndsReceiversWhileSendersLiveOn) {
  base::Runtime runtime(base::Runtime::Options{2, 1});
  BroadcastSender<int> sender(runtime.executor(), 8);
  ReadLog log;
  auto done =
      boost::asio::co_spawn(runtime.executor(), read_all(sender.subscribe(), log), boost::asio::use_future);
  sender.send(1);
  // The value sent before the close is still delivered.
  sender.close();
  done.get();  // ends although the sender is still held
  EXPECT_EQ(log.values, std::vector<int>{1});
  EXPECT_FALSE(sender.send(2));
}

}  // namespace broadcast_channel_test
