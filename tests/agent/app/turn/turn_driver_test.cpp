// Sends into sessions through the turn driver: session creation and the id rules, two sends at
// once, the context budget before a turn, the overflow retry, queued sub-agent results, injected
// events, and what reaches the log, the metadata and the bus.
#include <gtest/gtest.h>

#include "agent/app/turn/driver_rig.hpp"

namespace agent::app::turn_driver_test {
namespace {

using driver_rig::bus_events;
using driver_rig::DriverRig;
using driver_rig::kind_of;
using turn_rig::client_of;
using turn_rig::ServerRig;
using turn_test::text_reply;
using turn_test::tool_call;

std::vector<std::string> kinds(const std::vector<SessionEvent>& events) {
  std::vector<std::string> out;
  for (const SessionEvent& event : events) out.push_back(kind_of(event));
  return out;
}

// A whole (not streamed) chat completion with the reported prompt tokens.
std::string completion(const std::string& text, int prompt_tokens = 10) {
  // The total is kept equal to prompt plus completion tokens, so the default of 10 reports 11.
  const Json body = {
      {"id", "c"},
      {"object", "chat.completion"},
      {"choices", Json::array({{{"index", 0},
                                {"message", {{"role", "assistant"}, {"content", text}}},
                                {"finish_reason", "stop"}}})},
      {"usage",
       {{"prompt_tokens", prompt_tokens}, {"completion_tokens", 1}, {"total_tokens", prompt_tokens + 1}}}};
  return fakes::http_whole(200, "application/json", body.dump());
}

// A slash command creates the session without running a turn: the metadata exists with plan mode
// on, but holds no events and no title. The reserved prefix bars creating a session, not sending
// to one that is already stored.
TEST(TurnDriver, ANewSessionIsCreatedAndReservedOrEmptyIdsCreateNothing) {
  DriverRig rig;
  const auto plan = rig.send("fresh", "/plan");
  ASSERT_TRUE(plan) << plan.error().text;
  const auto meta = rig.meta("fresh");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->event_count, 0u);
  EXPECT_EQ(meta->created_at, meta->updated_at);
  EXPECT_TRUE(meta->plan_mode);
  EXPECT_FALSE(meta->title);

  // The empty id and the reserved prefix are both refused as BadRequest, each with its own text.
  // The existence check is skipped for the empty id, which names no session to look up.
  for (const std::string id : {"", "subtask-7"}) {
    const auto refused = rig.send(id, "你好");
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().kind, AppErrorKind::BadRequest);
    EXPECT_EQ(refused.error().text, id.empty() ? "empty session id" : "会话 id 不能使用保留前缀 subtask-");
    if (!id.empty()) {
      EXPECT_FALSE(rig.exists(id));
    }
  }
  // This has to stand before the send to subtask-1, which does run a turn. Up to here neither the
  // command nor the two refusals may have reached the model.
  EXPECT_EQ(rig.t.scripted->calls, 0);

  // The stored note makes this session exist beforehand, so the prefix no longer matters. It also
  // explains the 1 in the two counts below: one stored event plus whatever the send adds.
  rig.stored("subtask-1", {EventKind::Note{"子任务"}});
  const auto child = rig.send("subtask-1", "继续");
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_EQ(child->reason, TurnEndReason::Completed);
  EXPECT_EQ(rig.log("subtask-1").size(), 1 + child->new_events.size());
  EXPECT_EQ(rig.meta("subtask-1")->event_count, 1 + child->new_events.size());
  // A finished or refused send must not leave an entry behind, since an entry here marks its
  // session as busy and later deliveries would be queued instead of run.
  EXPECT_TRUE(rig.services->active_turns->turns.empty());
}

// Both sends are started together on one session, and the server hands out its answers in the
// order they were queued. The first send must therefore get the first answer, and the second send
// must number its events after those of the first.
TEST(TurnDriver, TwoSendsToOneSessionRunOneAfterTheOther) {
  DriverRig rig;
  ServerRig fake;
  fake.server->answer(fakes::ScriptedAnswer().bytes(completion("一")));
  fake.server->answer(fakes::ScriptedAnswer().bytes(completion("二")));
  rig.use_model(client_of(rig.t.io.get_executor(), *fake.server));
  rig.stored("s1");
  std::vector<SessionSend> sends;
  sends.push_back(DriverRig::user("s1", "第一"));
  sends.push_back(DriverRig::user("s1", "第二"));
  auto results = rig.run_all(std::move(sends));
  ASSERT_TRUE(results[0]) << results[0].error().text;
  ASSERT_TRUE(results[1]) << results[1].error().text;
  EXPECT_EQ(results[0]->final_text, "一");
  EXPECT_EQ(results[1]->final_text, "二");
  ASSERT_FALSE(results[1]->new_events.empty());
  // Consecutive numbers across the two results show that the second send continued from the
  // finished log. Had it loaded the log before the first send ended, both would have begun at the
  // same number.
  EXPECT_EQ(results[1]->new_events.front().seq, results[0]->new_events.back().seq + 1);
  std::vector<SessionEvent> both = results[0]->new_events;
  both.insert(both.end(), results[1]->new_events.begin(), results[1]->new_events.end());
  // The session starts with an empty log, so the two results joined in order must be the whole of
  // it. The bus has to show the same sequence, with nothing interleaved or published twice.
  EXPECT_EQ(rig.log("s1"), both);
  EXPECT_EQ(bus_events(rig.bus), both);
  EXPECT_EQ(rig.meta("s1")->event_count, both.size());
}

// Four events of one finished turn, so whatever a test appends next is number 5 and belongs to
// turn 2 or later. The given tokens land in the usage of the closing event, which is how a test
// sets the fill level that the budget check finds.
std::vector<EventKind> a_turn_that_used(std::uint64_t input_tokens) {
  return {EventKind::TurnStarted{1, "旧问题"}, EventKind::UserMessage{"旧问题", {}, {}},
          EventKind::ModelMessage{std::string("旧回答"), {}},
          EventKind::TurnEnded{1, TurnEndReason::Completed, 1, ModelUsage{input_tokens, 5, std::nullopt}}};
}

// The stored usage of 91800 sits exactly on the threshold for a 128000 window, so the switch alone
// decides whether the session is compacted first.
TEST(TurnDriver, TheBudgetCompactsBeforeTheTurnOnlyWithAutoCompactOn) {
  for (const bool on : {true, false}) {
    DriverRig rig;
    rig.limits = ModelLimits{128000, std::nullopt};
    rig.auto_compact = on;
    // Replies are consumed in order. With compaction on, the first one becomes the summary and the
    // second answers the user; with it off, the turn takes the first and the second stays unused.
    rig.t.scripted->replies.push_back(text_reply("旧对话的摘要"));
    rig.t.scripted->replies.push_back(text_reply("新回答"));
    rig.stored("s1", a_turn_that_used(91800));
    const auto outcome = rig.send("s1", "x");
    ASSERT_TRUE(outcome) << outcome.error().text;
    ASSERT_FALSE(outcome->new_events.empty());
    const SessionEvent& first = outcome->new_events.front();
    if (on) {
      const auto* compacted = std::get_if<EventKind::Compacted>(&first.kind);
      ASSERT_TRUE(compacted) << kind_of(first);
      EXPECT_EQ(compacted->reason, CompactReason::AutoThreshold);
      EXPECT_EQ(outcome->final_text, "新回答");
    } else {
      EXPECT_EQ(kind_of(first), "turn_started");
      EXPECT_EQ(outcome->final_text, "旧对话的摘要");  // the first reply went to the turn
    }
    // The four stored events put the first new one at number 5 in both runs, whether it is the
    // compaction or the start of the turn.
    EXPECT_EQ(first.seq, 5u);
    EXPECT_EQ(rig.meta("s1")->event_count, rig.log("s1").size());
  }
}

TEST(TurnDriver, AStreamedSendGetsThePreTurnEventsOnceAndInOrder) {
  DriverRig rig;
  rig.limits = ModelLimits{16000, std::nullopt};  // nothing usable: every send compacts first
  rig.t.scripted->replies.push_back(text_reply("摘要"));
  rig.t.scripted->replies.push_back(text_reply("回答"));
  // Ten used tokens are far too few to trigger compaction on their own, so the compaction here
  // comes from the limits alone.
  rig.stored("s1", a_turn_that_used(10));
  auto [sender, receiver] = base::make_queue<Json>(rig.t.io.get_executor());
  SessionSend send = DriverRig::user("s1", "继续");
  send.stream = std::make_shared<TurnStreamSink>(std::move(sender), std::nullopt);
  const auto outcome = rig.send(std::move(send));
  ASSERT_TRUE(outcome) << outcome.error().text;
  // Values without a number are passing stream output and not log events, so they are skipped. A
  // repeated or misplaced event would show up as a difference between the two number lists.
  std::vector<std::uint64_t> streamed;
  while (auto item = receiver.try_next())
    if (item->contains("seq")) streamed.push_back((*item)["seq"].get<std::uint64_t>());
  std::vector<std::uint64_t> expected;
  for (const SessionEvent& event : outcome->new_events) expected.push_back(event.seq);
  EXPECT_EQ(streamed, expected);
  // Without this check the comparison above could pass on a send that had no event before its
  // turn.
  EXPECT_EQ(kind_of(outcome->new_events.front()), "compacted");
}

TEST(TurnDriver, TheThresholdIsEightyFivePercentOfTheUsableWindow) {
  struct Case {
    ModelLimits limits;
    std::uint64_t used;
    bool compacts;
  };
  // The pairs sit on both sides of the limit, which itself counts as full. For a 128000 window
  // with no output limit, 91800 is 85 percent of 108000, leaving 20000 aside. With an output limit
  // of 32000 the usable part is 96000, and 85 percent of that is 81600. A window of 16000 leaves
  // nothing usable, so even 0 used tokens compact. For the unknown window, 833000 is 85 percent of
  // 980000.
  const Case cases[] = {
      {{128000, std::nullopt}, 91800, true},
      {{128000, std::nullopt}, 91799, false},
      {{128000, 32000}, 81600, true},
      {{128000, 32000}, 81599, false},
      {{128000, 8000}, 91799, false},
      {{16000, std::nullopt}, 0, true},
      {{kUnknownContextWindow, std::nullopt}, 832999, false},
      {{kUnknownContextWindow, std::nullopt}, 833000, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(context_needs_compaction(c.used, 0, c.limits), c.compacts)
        << c.limits.context_window << " " << c.used;
}

// Session "s1" with one earlier turn, and a model that overflows its window on the first request,
// then summarises, then answers the retry.
void overflow_then_answer(DriverRig& rig, ServerRig& fake) {
  // The order of the three answers is the script of the send: the refused request, the summary
  // request, then the retry. A caller that makes one more request or one fewer shifts what each of
  // them receives.
  fake.server->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(
      400, "application/json",
      R"({"error":{"message":"This model's maximum context length is 8192 tokens","code":"context_length_exceeded"}})")));
  fake.server->answer(fakes::ScriptedAnswer().bytes(completion("压缩后的摘要")));
  fake.server->answer(fakes::ScriptedAnswer().bytes(completion("重试的回答")));
  rig.use_model(client_of(rig.t.io.get_executor(), *fake.server));
  // The low usage of 100 keeps the budget check quiet, so the compaction can only come from the
  // server's refusal.
  rig.stored("s1", a_turn_that_used(100));
}

TEST(TurnDriver, AContextOverflowIsCompactedAndRetriedOnce) {
  DriverRig rig;
  ServerRig fake;
  overflow_then_answer(rig, fake);
  const auto outcome = rig.send("s1", "再来");
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->final_text, "重试的回答");
  EXPECT_EQ(outcome->reason, TurnEndReason::Completed);
  // The stored turn is 1, the attempt that overflowed is 2 and the retry is 3. The failed attempt
  // keeps its number and its events, while the final text is that of the retry alone.
  EXPECT_EQ(outcome->turn, 3u);
  // Nine events in three groups: the failed attempt at indexes 0 to 3, the compaction at 4 and the
  // retry at 5 to 8. The checks below rely on these positions.
  EXPECT_EQ(kinds(outcome->new_events),
            (std::vector<std::string>{"turn_started", "user_message", "note", "turn_ended", "compacted",
                                      "turn_started", "user_message", "model_message", "turn_ended"}));
  const auto* ended = std::get_if<EventKind::TurnEnded>(&outcome->new_events[3].kind);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, TurnEndReason::Error);
  const auto* compacted = std::get_if<EventKind::Compacted>(&outcome->new_events[4].kind);
  ASSERT_TRUE(compacted);
  EXPECT_EQ(compacted->reason, CompactReason::Overflow);
  std::vector<SessionEvent> logged = rig.log("s1");
  // Drops the four events that were stored before the send, so that what is left can be compared
  // with the send's own.
  logged.erase(logged.begin(), logged.begin() + 4);
  EXPECT_EQ(logged, outcome->new_events);
  EXPECT_EQ(rig.meta("s1")->event_count, rig.log("s1").size());
  // One request each for the overflow, the summary and the retry. A fourth would mean a second
  // retry or some other call to the model.
  EXPECT_EQ(fake.server->requests().size(), 3u);
}

// The send's log has one publisher and one stream listener, however many runs the send makes.
TEST(TurnDriver, EachEventOfAStreamedRetriedSendIsPublishedOnceAndStreamedOnce) {
  DriverRig rig;
  ServerRig fake;
  overflow_then_answer(rig, fake);
  auto [sender, receiver] = base::make_queue<Json>(rig.t.io.get_executor());
  SessionSend send = DriverRig::user("s1", "再来");
  send.stream = std::make_shared<TurnStreamSink>(std::move(sender), std::nullopt);
  const auto outcome = rig.send(std::move(send));
  ASSERT_TRUE(outcome) << outcome.error().text;
  ASSERT_EQ(kind_of(outcome->new_events.at(4)), "compacted");  // the send did retry

  std::vector<std::uint64_t> streamed;
  while (auto item = receiver.try_next())
    if (item->contains("seq")) streamed.push_back((*item)["seq"].get<std::uint64_t>());
  std::vector<std::uint64_t> sent;
  for (const SessionEvent& event : outcome->new_events) sent.push_back(event.seq);
  EXPECT_EQ(streamed, sent);
  EXPECT_EQ(bus_events(rig.bus), outcome->new_events);
}

// Results that arrive too late for the running turn start another turn within the same send. The
// chain goes on until the queue is empty or a turn is stopped, and the caller gets one outcome for
// all of it.
TEST(TurnDriver, ResultsQueuedDuringATurnRunAsFollowUpsUntilOneStops) {
  struct Case {
    std::string name;
    bool stop_second;
  };
  for (const Case& c : {Case{"all complete", false}, Case{"second stops", true}}) {
    DriverRig rig;
    rig.stored("s1");
    // Each result arrives once its predecessor's loop has stopped asking for queued input.
    rig.after_turn->on_turn = [&](int turn) {
      // Turns 1 and 2 each leave a result behind and turn 3 leaves none, which lets the chain end
      // after three turns.
      if (turn > 2) return;
      std::lock_guard hold(rig.services->pending_receipts->lock);
      rig.services->pending_receipts->queues["s1"].push_back("<task_result>" + std::to_string(turn) +
                                                             "</task_result>");
    };
    rig.t.scripted->replies.push_back(text_reply("答一"));
    if (c.stop_second) {
      // The second model call belongs to the follow-up turn. Cancelling through the shared table
      // works because the session stays registered there during follow-ups; at() would throw if it
      // had been removed after the first turn.
      rig.t.scripted->on_call = [&](int call) {
        if (call != 2) return;
        std::lock_guard hold(rig.services->active_turns->lock);
        rig.services->active_turns->turns.at("s1").cancel();
      };
      // A tool call leaves the turn unfinished after this reply, so the cancelled token can end it
      // as stopped; a plain text reply would be a complete answer.
      rig.t.scripted->replies.push_back(turn_test::calls_reply({tool_call("c1", "exit_plan")}));
    } else {
      rig.t.scripted->replies.push_back(text_reply("答二"));
      rig.t.scripted->replies.push_back(text_reply("答三"));
    }
    const auto outcome = rig.send("s1", "开始");
    ASSERT_TRUE(outcome) << c.name << outcome.error().text;
    if (c.stop_second) {
      EXPECT_EQ(outcome->reason, TurnEndReason::Stopped) << c.name;
      EXPECT_EQ(outcome->turn, 2u);
      // Turn 2 queued its result although it was stopped, but no further turn takes it. It must
      // stay in the queue and not be lost.
      EXPECT_EQ(take_queued_receipt(*rig.services->pending_receipts, "s1"), "<task_result>2</task_result>");
    } else {
      // The texts of all three turns are joined with a blank line between them, while the turn
      // number is that of the last one.
      EXPECT_EQ(outcome->final_text, "答一\n\n答二\n\n答三") << c.name;
      EXPECT_EQ(outcome->turn, 3u);
      EXPECT_EQ(take_queued_receipt(*rig.services->pending_receipts, "s1"), std::nullopt);
      // Taking the last result empties the session's queue but leaves its entry in the map, so an
      // entry alone does not mean that something is waiting.
      EXPECT_TRUE(rig.services->pending_receipts->queues.contains("s1"));
    }
    EXPECT_EQ(rig.log("s1"), outcome->new_events) << c.name;
  }
}

// The same delivery call has three outcomes, depending on the session: an idle one runs a turn
// with the result as its input, a busy one has it queued, and one marked as deleted has it dropped
// with a diagnostic.
TEST(TurnDriver, DeliveryRunsATurnQueuesForABusySessionAndDropsForADeletedOne) {
  DriverRig rig;
  rig.stored("idle");
  rig.deliver("idle", "<task_result>完成</task_result>");
  const auto idle = rig.log("idle");
  ASSERT_FALSE(idle.empty());
  // Index 0 is the start of the turn, so the delivered text is the message at index 1.
  const auto* input = std::get_if<EventKind::UserMessage>(&idle[1].kind);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->text, "<task_result>完成</task_result>");

  {
    // An entry in the table is all it takes to look busy; no turn runs and no session is stored.
    // The block ends the lock before the deliveries, which have to consult the same table.
    std::lock_guard hold(rig.services->active_turns->lock);
    rig.services->active_turns->turns.emplace("busy", CancelToken{});
  }
  rig.deliver("busy", "甲");
  rig.deliver("busy", "乙");
  // Queued results come out in the order they were delivered, and queueing them does not create
  // the session.
  EXPECT_EQ(take_queued_receipt(*rig.services->pending_receipts, "busy"), "甲");
  EXPECT_EQ(take_queued_receipt(*rig.services->pending_receipts, "busy"), "乙");
  EXPECT_FALSE(rig.exists("busy"));

  // The mark alone decides here. The result must neither create the session nor wait in a queue,
  // where a later session with the same id would pick it up.
  rig.t.services.pending_deleted->ids.insert("gone");
  rig.deliver("gone", "丙");
  EXPECT_FALSE(rig.exists("gone"));
  EXPECT_FALSE(rig.services->pending_receipts->queues.contains("gone"));
  ASSERT_FALSE(rig.t.diagnostics.empty());
  EXPECT_EQ(rig.t.diagnostics.back(), "[subagent] 后台回执丢弃：会话 gone 已删除（不复活）");

  // A result that reaches the driver itself for a marked session is refused there as well.
  SessionSend late = DriverRig::user("gone", "丁");
  // This flag separates a person's message from a delivered result. With it cleared the mark wins
  // and the send fails as NotFound; with it set, as in the last send of this test, the mark is
  // removed.
  late.user_send = false;
  const auto refused = rig.send(std::move(late));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AppErrorKind::NotFound);
  EXPECT_EQ(refused.error().text, "session 'gone' 已删除，回执丢弃");
  EXPECT_EQ(rig.t.diagnostics.back(), "[subagent] 后台回执丢弃：会话 gone 已删除（墓碑在册，不复活）");
  EXPECT_FALSE(rig.exists("gone"));

  // A user's send lifts the mark and starts the session afresh.
  const auto revived = rig.send("gone", "重新开始");
  ASSERT_TRUE(revived) << revived.error().text;
  EXPECT_FALSE(rig.t.services.pending_deleted->contains("gone"));
  EXPECT_TRUE(rig.exists("gone"));
}

TEST(TurnDriver, AnEventInjectedWhileATurnRunsGetsANumberOfItsOwn) {
  DriverRig rig;
  rig.stored("s1");
  // The callback runs inside the first model call, so the turn is certain to be in progress and to
  // have numbered events of its own when the note comes in.
  rig.t.scripted->on_call = [&](int call) {
    if (call == 1) inject_session_event(rig.services, "s1", EventKind::Note{"升级提问"});
  };
  const auto outcome = rig.send("s1", "你好");
  ASSERT_TRUE(outcome) << outcome.error().text;
  const auto log = rig.log("s1");
  std::vector<std::uint64_t> seqs;
  for (const SessionEvent& event : log) seqs.push_back(event.seq);
  // The numbers must run from 1 without a gap or a repeat. If the note and the turn counted
  // separately, two events would share a number.
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
  // Unbroken numbering would also hold if the note had been lost, so its presence is checked
  // separately.
  EXPECT_TRUE(std::ranges::any_of(log, [](const SessionEvent& event) {
    const auto* note = std::get_if<EventKind::Note>(&event.kind);
    return note && note->text == "升级提问";
  }));

  // Without a running turn the event is appended after the stored ones.
  inject_session_event(rig.services, "s1", EventKind::Note{"空闲时"});
  const auto after = rig.log("s1");
  EXPECT_EQ(after.size(), log.size() + 1);
  EXPECT_EQ(after.back().seq, log.back().seq + 1);
  // An injected event does not create a session; for an unknown id it is dropped.
  inject_session_event(rig.services, "absent", EventKind::Note{"无处"});
  EXPECT_FALSE(rig.exists("absent"));
}

// The mark is set during the model call, after the turn has begun. The send still returns
// normally, but it reports no new events and leaves the stored count and title as they were.
TEST(TurnDriver, ASessionDeletedDuringItsTurnGetsNothingWritten) {
  DriverRig rig;
  rig.stored("s1");
  rig.t.scripted->on_call = [&](int) {
    std::lock_guard hold(rig.t.services.pending_deleted->lock);
    rig.t.services.pending_deleted->ids.insert("s1");
  };
  const auto outcome = rig.send("s1", "你好");
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(outcome->new_events.empty());
  EXPECT_EQ(rig.meta("s1")->event_count, 0u);
  EXPECT_EQ(rig.meta("s1")->title, "已命名");
}

// Covers the wiring in place of a direct call: a result handed to the hub's injector has to come
// out as a full turn of the parent session, with its events in the log and on the bus.
TEST(TurnDriver, TheTaskHubAndTheEscalationToolDeliverThroughTheDriver) {
  DriverRig rig;
  const auto hub = TaskHub::create(3);
  EscalateTool escalate{PendingQuestions{}};
  install_subagent_delivery(rig.services, *hub, &escalate);
  rig.stored("parent");
  boost::asio::co_spawn(rig.t.io, (*hub->completion_injector())("parent", "<task_result>好</task_result>"),
                        boost::asio::detached);
  rig.t.io.run();
  // An io_context that has run out of work stays stopped, and the second run below would return at
  // once without this.
  rig.t.io.restart();
  const auto log = rig.log("parent");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(kind_of(log.back()), "turn_ended");
  EXPECT_EQ(bus_events(rig.bus), log);

  // Gone with the application: nothing happens.
  const auto injector = hub->completion_injector();
  rig.services.reset();
  boost::asio::co_spawn(rig.t.io, (*injector)("later", "迟到"), boost::asio::detached);
  rig.t.io.run();
  EXPECT_FALSE(rig.exists("later"));
}

}  // namespace
}  // namespace agent::app::turn_driver_test
