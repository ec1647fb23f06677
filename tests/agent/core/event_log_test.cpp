/*
 * Checks how a conversation's event log numbers, stamps and hands out events. push_event assigns
 * the next number and the clock's time, calls the listeners in the order they were added and then
 * stores the event, while event_list_push stores a ready-made event as it is and calls none. One
 * listener here writes what it sees to a shared journal and another throws, which makes order and
 * failures visible. The last test derives the next turn number from what is stored.
 */
#include "agent/core/event_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace agent {
namespace {

// The journal and the log are borrowed pointers, so both must be alive whenever an event is
// pushed. Without a log the entry ends in last=-, just as with an empty one.
struct Recorder final : EventListener {
  std::string name;
  std::vector<std::string>* journal;
  const EventLog* log = nullptr;
  Recorder(std::string n, std::vector<std::string>* j, const EventLog* l = nullptr)
      : name(std::move(n)), journal(j), log(l) {}
  void on_event(const SessionEvent& event) override {
    // What is stored while the listener runs: the event is not yet in the log.
    const std::string last = log && !log->events.empty() ? std::to_string(log->events.back().seq) : "-";
    journal->push_back(name + ":" + std::to_string(event.seq) + ":last=" + last);
  }
};

struct Throwing final : EventListener {
  void on_event(const SessionEvent&) override { throw std::runtime_error("disk full"); }
};

SessionEvent stored(std::uint64_t seq, EventKind kind = EventKind::Note{"n"}) {
  return {seq, {}, std::move(kind)};
}

TEST(EventLog, PushNumbersStampsAndHandsOnBeforeStoring) {
  const base::SystemTime fixed{std::chrono::seconds(1741064767) + std::chrono::milliseconds(120)};
  // The clock is passed in, so the stamp can be compared exactly.
  Conversation conversation("s1", [&] { return fixed; });
  EventLog& log = conversation.log;
  EXPECT_EQ(next_turn_number(conversation), 1u);

  std::vector<std::string> journal;
  auto first = std::make_shared<Recorder>("a", &journal, &log);
  add_event_listener(log, first);
  add_event_listener(log, std::make_shared<Recorder>("b", &journal, &log));
  add_event_listener(log, first);  // twice: sees each event twice

  const SessionEvent& e = push_event(log, EventKind::TurnStarted{1, "hi"});
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.ts, fixed);
  EXPECT_EQ(&e, &log.events.back());
  push_event(log, EventKind::Note{"x"});
  EXPECT_EQ(journal, (std::vector<std::string>{"a:1:last=-", "b:1:last=-", "a:1:last=-", "a:2:last=1",
                                               "b:2:last=1", "a:2:last=1"}));
}

TEST(EventLog, RestoringKeepsNumbersAndCallsNoListener) {
  Conversation conversation("s1");
  EventLog& log = conversation.log;
  std::vector<std::string> journal;
  add_event_listener(log, std::make_shared<Recorder>("a", &journal));
  for (std::uint64_t seq : {1, 2, 5, 3}) event_list_push(log, stored(seq));
  EXPECT_TRUE(journal.empty());
  // The highest number seen, not the latest stored: 3 comes after 5 and does not lower it.
  EXPECT_EQ(log.last_seq, 5u);
  EXPECT_EQ(log.events.back().seq, 3u);  // call order kept
  // Numbering goes on from 5; going on from the last stored event would give 4 and later a second
  // 5.
  EXPECT_EQ(push_event(log, EventKind::Note{"n"}).seq, 6u);
  EXPECT_EQ(journal.size(), 1u);
}

TEST(EventLog, AFailingListenerNeitherStopsThePushNorTheOtherListeners) {
  Conversation conversation("s1");
  std::vector<std::string> journal;
  add_event_listener(conversation.log, std::make_shared<Throwing>());
  add_event_listener(conversation.log, std::make_shared<Recorder>("after", &journal));
  push_event(conversation.log, EventKind::Note{"n"});
  EXPECT_EQ(conversation.log.events.size(), 1u);
  EXPECT_EQ(journal, std::vector<std::string>{"after:1:last=-"});
}

TEST(EventLog, NextTurnCountsEveryTurnEnded) {
  Conversation conversation("s1");
  auto& log = conversation.log;
  const EventKind ended = EventKind::TurnEnded{1, TurnEndReason::Completed, 1, std::nullopt};
  event_list_push(log, stored(1, ended));
  event_list_push(log, stored(2, EventKind::Compacted{1, "s", CompactReason::Manual}));
  event_list_push(log, stored(3, ended));
  event_list_push(log, stored(4, EventKind::TurnStarted{3, "x"}));  // never ended: its number is kept
  // Two turns ended, which alone would give 3, but a started turn already holds that number, so
  // the next is 4. After the third end the count reaches 3 as well, and the answer stays 4.
  EXPECT_EQ(next_turn_number(conversation), 4u);
  event_list_push(log, stored(5, ended));
  EXPECT_EQ(next_turn_number(conversation), 4u);
  // A log read from its tail holds later turns only: their numbers go on.
  Conversation tail("s2");
  event_list_push(tail.log, stored(9, EventKind::TurnStarted{40, "y"}));
  event_list_push(tail.log, stored(10, EventKind::TurnEnded{40, TurnEndReason::Completed, 1, std::nullopt}));
  EXPECT_EQ(next_turn_number(tail), 41u);
}

}  // namespace
}  // namespace agent
