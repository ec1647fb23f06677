// The application's event bus under load and behind a stalled reader, and the listeners that
// publish and persist each pushed event of a session or a sub-agent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include "agent/app/sessions/event_bus.hpp"
#include "base/runtime.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::bus_test {
namespace {

// Drives the event bus and the event log listeners with numbered events and checks what each side
// ends up with. The bus tests publish envelopes and read them back, either through a coroutine per
// receiver or by polling with `try_receive`. The `LiveEvents` tests push events into an
// `EventLog`, whose listeners publish them on the bus and append them to a file store. Those tests
// compare what the bus carried, what the store reads back, which includes events it still holds in
// memory, and what the log file on disk contains. Write failures are provoked by a file in place
// of a session directory or by a file size limit.
SessionEvent numbered(std::uint64_t seq) {
  return SessionEvent{seq, base::SystemTime(std::chrono::seconds(1741046400 + seq)), EventKind::Note{"n"}};
}

// The session id and the seq come from the same number, so `envelope(7)` is session "s7" with seq
// 7 and a reader can check that the two still belong together.
BusEvent envelope(std::uint64_t n) {
  return BusEvent{"s" + std::to_string(n), std::nullopt, std::nullopt, numbered(n)};
}

// What one receiver read until the bus closed, with a count the publisher can wait on.
struct Reader {
  // Guards `seqs` and `lagged` while the reading coroutine runs on a runtime thread.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::uint64_t> seqs;
  std::uint64_t lagged = 0;

  // `count` is a running total, since `seqs` is never cleared. Lagged envelopes add nothing to
  // `seqs`, so this returns only if the receiver has really been given that many.
  void wait_for(std::size_t count) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return seqs.size() >= count; });
  }
};

// The receiver is moved into the coroutine, but `reader` is only referenced and must outlive it;
// the caller waits on the future before its readers go out of scope. The loop ends when `receive`
// yields nothing, which is how a closed bus shows.
boost::asio::awaitable<void> read_bus(BusReceiver receiver, Reader& reader) {
  while (auto item = co_await receiver.receive()) {
    std::lock_guard guard(reader.lock);
    // Alternative 0 is an envelope; alternative 1 reports how many envelopes this receiver missed.
    if (const auto* message = std::get_if<0>(&*item)) {
      EXPECT_EQ(message->session_id, "s" + std::to_string(message->event.seq));
      reader.seqs.push_back(message->event.seq);
    } else {
      reader.lagged += std::get<1>(*item).count;
    }
    reader.changed.notify_all();
  }
}

TEST(EventBus, TwoReceiversEachGetEveryEnvelopeInOrderAndEndWithTheBus) {
  base::Runtime runtime(base::Runtime::Options{2, 1});
  // Optional so that the test can destroy the bus while both readers are still waiting on it.
  std::optional<EventBus> bus(std::in_place, runtime.executor());
  Reader first;
  Reader second;
  auto first_done =
      boost::asio::co_spawn(runtime.executor(), read_bus(bus->subscribe(), first), boost::asio::use_future);
  auto second_done =
      boost::asio::co_spawn(runtime.executor(), read_bus(bus->subscribe(), second), boost::asio::use_future);
  // Batches well inside the room, each read by both before the next, so that nobody lags.
  constexpr std::uint64_t kEnvelopes = 5000;
  constexpr std::uint64_t kBatch = 500;
  for (std::uint64_t sent = 0; sent < kEnvelopes;) {
    // `sent` advances inside this loop, so afterwards it is the total so far: 500 after the first
    // batch, 5000 after the tenth. That total is what both waits need.
    for (std::uint64_t i = 0; i < kBatch; ++i) bus->bus_send_event(envelope(++sent));
    first.wait_for(sent);
    second.wait_for(sent);
  }
  bus.reset();  // the last sender: both readers end
  // Once both futures are done no coroutine touches the readers any more, so the checks below read
  // them without the lock.
  first_done.get();
  second_done.get();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t n = 1; n <= kEnvelopes; ++n) expected.push_back(n);
  EXPECT_EQ(first.seqs, expected);
  EXPECT_EQ(second.seqs, expected);
  EXPECT_EQ(first.lagged + second.lagged, 0u);
}

TEST(EventBus, StalledReceiverGetsOneLagReportThenTheNewest1024) {
  base::Runtime runtime;
  EventBus bus(runtime.executor());
  auto stalled = bus.subscribe();
  for (std::uint64_t n = 1; n <= 3000; ++n) bus.bus_send_event(envelope(n));  // never waits
  auto report = stalled.try_receive();
  ASSERT_TRUE(report && report->index() == 1);
  // With room for 1024, sending 3000 pushes out the oldest 1976. They are counted in a single
  // report, which comes before the surviving envelopes.
  EXPECT_EQ(std::get<1>(*report).count, 3000u - kEventBusRoom);
  // The first survivor is 3000 - 1024 + 1 = 1977.
  for (std::uint64_t n = 3000 - kEventBusRoom + 1; n <= 3000; ++n) {
    auto item = stalled.try_receive();
    ASSERT_TRUE(item && item->index() == 0);
    EXPECT_EQ(std::get<0>(*item).event.seq, n);
  }
  EXPECT_FALSE(stalled.try_receive());
}

TEST(EventBus, NotificationsCarryTheTopicAndSeqZeroAndAreDroppedWithoutReceivers) {
  base::Runtime runtime;
  EventBus bus(runtime.executor());
  // Sent before the subscription; the receiver below must see only the second notification, as a
  // late subscriber gets no backlog.
  bus.bus_publish("skills", EventKind::SkillsChanged{1});  // nobody listens: dropped
  auto receiver = bus.subscribe();
  bus.bus_publish("mcp", EventKind::SkillsChanged{2});
  auto item = receiver.try_receive();
  ASSERT_TRUE(item && item->index() == 0);
  const BusEvent& message = std::get<0>(*item);
  EXPECT_EQ(message.session_id, "");
  EXPECT_EQ(message.parent, std::nullopt);
  EXPECT_EQ(message.topic, "mcp");
  EXPECT_EQ(message.event.seq, 0u);
  EXPECT_EQ(message.event.kind, EventKind(EventKind::SkillsChanged{2}));
  EXPECT_FALSE(receiver.try_receive());
}

class LiveEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(dir_ / "data");
    ASSERT_TRUE(opened);
    store_ = *opened;
  }
  // Reads through the store, so events held in memory count as well as those on disk. A session
  // that fails to load gives an empty list.
  std::vector<std::uint64_t> stored(const std::string& id) {
    auto loaded = store_->load_session(id);
    std::vector<std::uint64_t> out;
    if (loaded)
      for (const auto& event : loaded->log.events) out.push_back(event.seq);
    return out;
  }
  // Makes every append to the session fail: its directory's place is taken by a file.
  void block_session(const std::string& id) { std::ofstream(dir_ / "data" / "sessions" / id) << "x"; }

  base::Runtime runtime_;
  test_support::TempDir dir_;
  // Declared after `dir_`, so the fixture lets go of the store before the directory it lives in.
  std::shared_ptr<FileSessionStore> store_;
};

TEST_F(LiveEvents, PushedEventsArePublishedThenStoredExceptWhileTheSessionIsBeingDeleted) {
  EventBus bus(runtime_.executor());
  auto receiver = bus.subscribe();
  // Shared with the persisting listener, which consults it for each event, so changing the set
  // between pushes takes effect at once.
  auto pending = std::make_shared<PendingDeleted>();
  EventLog log;
  add_event_listener(log, publish_event_listener("s1", bus.sender()));
  add_event_listener(log, persist_event_listener("s1", store_, pending));

  push_event(log, EventKind::Note{"one"});
  // Event "two" still gets seq 2 and goes out on the bus, but is not stored. The stored log
  // therefore keeps a gap, 1 then 3, and is not renumbered.
  pending->ids.insert("s1");
  push_event(log, EventKind::Note{"two"});
  pending->ids.erase("s1");
  push_event(log, EventKind::Note{"three"});

  EXPECT_EQ(stored("s1"), (std::vector<std::uint64_t>{1, 3}));
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    auto item = receiver.try_receive();
    ASSERT_TRUE(item && item->index() == 0);
    // Seqs in a fresh log start at 1, so the event with seq n sits at index n - 1.
    EXPECT_EQ(std::get<0>(*item), (BusEvent{"s1", std::nullopt, std::nullopt, log.events[seq - 1]}));
  }
}

TEST_F(LiveEvents, FailedAppendsAreReportedAndSubAgentEventsStillPublished) {
  EventBus bus(runtime_.executor());
  auto receiver = bus.subscribe();
  block_session("s1");
  block_session("subtask-1");

  testing::internal::CaptureStderr();
  // Called directly, without a log or a bus sender, so this failure shows only on stderr and the
  // first envelope read below is the sub-agent's.
  persist_event_listener("s1", store_, std::make_shared<PendingDeleted>())->on_event(numbered(1));
  const auto sink = subagent_event_sink(store_, bus.sender());
  (*sink)("subtask-1", "s1", numbered(2));
  (*sink)("subtask-2", "s1", numbered(3));
  const std::string diagnostics = testing::internal::GetCapturedStderr();

  EXPECT_NE(diagnostics.find("[store] 逐事件落库失败（s1）："), std::string::npos) << diagnostics;
  EXPECT_NE(diagnostics.find("[subagent] 子会话 subtask-1 事件实时落库失败（审计留痕缺失）："),
            std::string::npos)
      << diagnostics;
  // One line for each of the two blocked sessions; the append to "subtask-2" succeeds and prints
  // nothing.
  EXPECT_EQ(std::ranges::count(diagnostics, '\n'), 2);
  EXPECT_EQ(stored("subtask-2"), (std::vector<std::uint64_t>{3}));
  // The sub-agent's own id is the envelope's session and the calling session its parent.
  // "subtask-1" is published although its append failed.
  for (const auto& expected : {BusEvent{"subtask-1", "s1", std::nullopt, numbered(2)},
                               BusEvent{"subtask-2", "s1", std::nullopt, numbered(3)}}) {
    auto item = receiver.try_receive();
    ASSERT_TRUE(item && item->index() == 0);
    EXPECT_EQ(std::get<0>(*item), expected);
  }
}

// The file seqs of a session's log as it is on disk, not counting what the store holds.
std::vector<std::uint64_t> file_seqs(const std::filesystem::path& log) {
  // Lines that do not parse are skipped and a missing file gives an empty list.
  std::vector<std::uint64_t> seqs;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (auto event = read_session_event(line)) seqs.push_back(event->seq);
  return seqs;
}

// The store notices the bus carried since the last call, as their texts.
std::vector<std::string> notices(BusReceiver& receiver) {
  // Drains the receiver: ordinary events are read and dropped too, so a second call reports only
  // what was sent after the first.
  std::vector<std::string> texts;
  while (auto item = receiver.try_receive()) {
    const auto* message = std::get_if<BusEvent>(&*item);
    if (!message || message->topic != kStoreNoticeTopic) continue;
    EXPECT_EQ(message->event.seq, 0u);
    texts.push_back(std::get<EventKind::Note>(message->event.kind).text);
  }
  return texts;
}

// A first event long enough that a few diagnostic lines fit in a file of its size.
EventKind::Note long_note() { return EventKind::Note{std::string(4000, 'x')}; }

// Appends refused while it lasts: no file may grow past the log's size (loads still read it).
using BlockedLog = std::optional<test_support::FileSizeLimit>;

TEST_F(LiveEvents, AnEventTheLogRefusesIsHeldAndWrittenBeforeAnythingLaterOfItsSession) {
  EventBus bus(runtime_.executor());
  auto receiver = bus.subscribe();
  const CancelToken stop;
  EventLog log;
  add_event_listener(
      log, persist_event_listener("s1", store_, std::make_shared<PendingDeleted>(), bus.sender(), stop));
  const auto log_path = dir_ / "data" / "sessions" / "s1" / "log.jsonl";
  push_event(log, long_note());
  ASSERT_EQ(file_seqs(log_path), (std::vector<std::uint64_t>{1}));

  // The limit equals the log's present size, so any further append to it must fail.
  BlockedLog blocked(std::in_place, std::filesystem::file_size(log_path));
  testing::internal::CaptureStderr();
  push_event(log, EventKind::TurnStarted{1, "问"});
  push_event(log, EventKind::Note{"two"});
  push_event(log, EventKind::TurnStarted{2, "再问"});
  const std::string said = testing::internal::GetCapturedStderr();
  // One line for each event held, one notice for each turn.
  EXPECT_EQ(std::ranges::count(said, '\n'), 3) << said;
  const std::vector<std::string> told = notices(receiver);
  // Seqs 2 and 4 start turns and each brings a notice; the note with seq 3 falls in the first turn
  // and adds none.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[0].starts_with("会话记录暂未写入磁盘（")) << told[0];
  EXPECT_NE(told[0].find("能够写入时会自动补写"), std::string::npos) << told[0];
  // Loads and windows read the held events after the stored one.
  EXPECT_EQ(stored("s1"), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // The last two of four events: `start` is a zero-based position, so 2 points at the event with
  // seq 3.
  auto window = store_->read_event_window("s1", 2, std::nullopt);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->total, 4u);
  EXPECT_EQ(window->start, 2u);
  ASSERT_EQ(window->events.size(), 2u);
  EXPECT_EQ(window->events[0].seq, 3u);
  // The third argument is an exclusive end position, not a seq: the two events before position 3
  // are at positions 1 and 2, seqs 2 and 3.
  auto before = store_->read_event_window("s1", 2, 3);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->events.size(), 2u);
  EXPECT_EQ(before->events[0].seq, 2u);

  // The log takes appends again: the next one writes the held events first, in order.
  blocked.reset();
  push_event(log, EventKind::Note{"after"});
  EXPECT_EQ(file_seqs(log_path), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Equal lists show that written events are no longer held as well, which would make them read
  // twice.
  EXPECT_EQ(stored("s1"), file_seqs(log_path));
  EXPECT_TRUE(notices(receiver).empty());
  // Holding events within the bound does not stop the turn; only a refusal does, as the next test
  // shows.
  EXPECT_FALSE(stop.is_cancelled());
  EXPECT_TRUE(store_->flush_held().empty());
}

TEST_F(LiveEvents, PastTheBoundAnEventIsRefusedTheTurnStopsAndNothingLaterIsStored) {
  // A store of its own that may hold at most 600 bytes: one 400-character note fits, a second does
  // not.
  auto small = store_open(dir_ / "small", 600);
  ASSERT_TRUE(small);
  EventBus bus(runtime_.executor());
  auto receiver = bus.subscribe();
  const CancelToken stop;
  EventLog log;
  const auto persist =
      persist_event_listener("s1", *small, std::make_shared<PendingDeleted>(), bus.sender(), stop);
  add_event_listener(log, persist);
  const auto log_path = dir_ / "small" / "sessions" / "s1" / "log.jsonl";
  push_event(log, long_note());
  BlockedLog blocked(std::in_place, std::filesystem::file_size(log_path));
  testing::internal::CaptureStderr();
  push_event(log, EventKind::Note{std::string(400, 'a')});  // held
  push_event(log, EventKind::Note{std::string(400, 'b')});  // past the bound: refused
  blocked.reset();
  // The log could take this event again, but the listener has already refused seq 3. Storing seq 4
  // would leave a hole, so it keeps everything later out.
  push_event(log, EventKind::Note{"later"});  // kept from the store
  (void)testing::internal::GetCapturedStderr();

  EXPECT_TRUE(stop.is_cancelled());
  ASSERT_TRUE(persist->refusal());
  EXPECT_NE(persist->refusal()->find("内存中暂存的记录已达上限（600 字节）；本轮已停止"), std::string::npos)
      << *persist->refusal();
  const std::vector<std::string> told = notices(receiver);
  // The first notice tells of the held event, the second of the refusal.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], *persist->refusal());
  EXPECT_EQ(file_seqs(log_path), (std::vector<std::uint64_t>{1}));
  // The next turn opens the session with what was held and numbers on after it.
  auto next = (*small)->load_session("s1");
  ASSERT_TRUE(next);
  // Seq 1 comes from disk and seq 2 from memory. The refused seq 3 never reached the store, so its
  // number is free again.
  EXPECT_EQ(next->log.last_seq, 2u);
  // A new listener carries no refusal, so its first append goes through and writes the held event
  // ahead of it.
  add_event_listener(next->log, persist_event_listener("s1", *small, std::make_shared<PendingDeleted>()));
  push_event(next->log, EventKind::Note{"next turn"});
  // Seq 3 here is "next turn", not the refused note.
  EXPECT_EQ(file_seqs(log_path), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(LiveEvents, ASubAgentsEventTheLogRefusesIsHeldAndWrittenFirstOnceItCanBe) {
  EventBus bus(runtime_.executor());
  block_session("subtask-1");
  const auto sink = subagent_event_sink(store_, bus.sender());
  testing::internal::CaptureStderr();
  (*sink)("subtask-1", "s1", numbered(1));
  (void)testing::internal::GetCapturedStderr();
  // With the placeholder file gone the session's directory can be created, so the next append
  // succeeds and takes the held event with it.
  std::filesystem::remove(dir_ / "data" / "sessions" / "subtask-1");
  (*sink)("subtask-1", "s1", numbered(2));
  EXPECT_EQ(file_seqs(dir_ / "data" / "sessions" / "subtask-1" / "log.jsonl"),
            (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace agent::app::bus_test
