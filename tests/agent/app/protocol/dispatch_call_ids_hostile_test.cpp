// Through the application as the host builds it, against model servers whose call ids are hostile
// or broken: ids of ten thousand characters, with control characters, quotes or markup, ids that
// repeat the ones the application made up, hundreds of calls under one id, and the same id again
// in later answers. Every call is answered in its own place, an approval is answered under the id
// the application gave its call and never reaches another call or another session's, and a log
// an earlier version wrote (a call cut while it waited, its id then made up again) renders each
// reply after its own call.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_call_ids_rig.hpp"
#include "agent/app/protocol/dispatch_held_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_call_ids_hostile_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
using fakes::AskedCall;
using namespace dispatch_call_ids_rig;

// With it set, the events of the logs below as the application answers them are recorded in that
// file for the page's own test (tests/ui/workbench_call_ids_hostile.test.js).
constexpr const char* kRepliesVar = "TV_CALL_IDS_HOSTILE_REPLIES";

// An earlier version made up `call_0`, `call_1`, … for calls without an id, afresh in every
// process. Its log: a call cut by a restart while it waited for approval, then, after the
// restart, a later turn's call under the same made-up id, which ran. The next request answers the
// first call as interrupted and the second with its own output, each right after its call; the
// events are recorded for the page, which draws the output in the second call's box.
TEST(DispatchCallIdsHostile, AnEarlierRunsCutCallKeepsItsReplyWhenItsIdIsMadeUpAgain) {
  DispatchRig rig;
  const ToolCall cut{"call_0", "shell", Json{{"cmd", "echo 等待批准"}}};
  const ToolCall ran{"call_0", "fs_read", Json{{"path", "small.txt"}}};
  ASSERT_TRUE(rig.app->store->append_events(
      "s1",
      {event(1, EventKind::TurnStarted{1, "跑一下"}), event(2, EventKind::UserMessage{"跑一下", {}, {}}),
       event(3, EventKind::ModelMessage{std::nullopt, {cut}}), event(4, EventKind::ToolInvoked{cut}),
       event(5, EventKind::ApprovalRequested{"call_0", "shell", "needs approval", "echo 等待批准", {}, {}}),
       event(6, EventKind::TurnStarted{2, "读一下"}), event(7, EventKind::UserMessage{"读一下", {}, {}}),
       event(8, EventKind::ModelMessage{std::nullopt, {ran}}), event(9, EventKind::ToolInvoked{ran}),
       event(10, EventKind::ToolResult{"call_0", true, Json{{"text", "读到的内容"}}}),
       event(11, EventKind::ModelMessage{std::string("好了"), {}}),
       event(12, EventKind::TurnEnded{2, TurnEndReason::Completed, 2, std::nullopt})}));
  rig.rebuild();
  dispatch_held_rig::record_reply(
      kRepliesVar, "get_events#cut-then-made-up-again",
      DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1"})")));

  const Json asked = next_turn_request(rig);
  ASSERT_TRUE(asked.is_object());
  std::vector<std::string> after_calls;  // the reply right after each assistant message with calls
  const Json& messages = asked["messages"];
  for (std::size_t i = 0; i + 1 < messages.size(); ++i)
    if (messages[i].value("role", "") == "assistant" && messages[i].contains("tool_calls"))
      after_calls.push_back(messages[i + 1].value("content", ""));
  ASSERT_EQ(after_calls.size(), 2u) << asked.dump();
  EXPECT_NE(after_calls[0].find("interrupted before tool result"), std::string::npos) << after_calls[0];
  EXPECT_NE(after_calls[1].find("读到的内容"), std::string::npos) << after_calls[1];
}

// An earlier version's log, a server's `call_1` in every answer: three turns each read 100 000
// characters under that id. The pruning before the next turn hides the oldest output only: the
// two newer ones, which it keeps, carry the same id, so that id names no output to prune while
// they are before the pruning (it would hide them too, the newest of all with them).
TEST(DispatchCallIdsHostile, TheFirstPruningOverAnEarlierVersionsLogHidesOnlyWhatItChose) {
  DispatchRig rig;
  std::vector<SessionEvent> events;
  std::uint64_t seq = 0;
  for (const char letter : {'a', 'b', 'c'}) {
    const std::uint64_t turn = static_cast<std::uint64_t>(letter - 'a') + 1;
    const std::string text = std::string("读 ") + letter;
    const ToolCall call{"call_1", "fs_read", Json{{"path", std::string(1, letter)}}};
    events.push_back(event(++seq, EventKind::TurnStarted{turn, text}));
    events.push_back(event(++seq, EventKind::UserMessage{text, {}, {}}));
    events.push_back(event(++seq, EventKind::ModelMessage{std::nullopt, {call}}));
    events.push_back(event(++seq, EventKind::ToolInvoked{call}));
    events.push_back(
        event(++seq, EventKind::ToolResult{"call_1", true, Json{{"text", std::string(100000, letter)}}}));
    events.push_back(event(++seq, EventKind::ModelMessage{std::string("好了"), {}}));
    events.push_back(event(++seq, EventKind::TurnEnded{turn, TurnEndReason::Completed, 2, std::nullopt}));
  }
  ASSERT_TRUE(rig.app->store->append_events("s1", events));
  rig.rebuild();

  const Json asked = next_turn_request(rig);
  ASSERT_TRUE(asked.is_object());
  std::vector<std::string> replies;
  for (const Json& m : asked["messages"])
    if (m.value("role", "") == "tool") replies.push_back(m.value("content", ""));
  ASSERT_EQ(replies.size(), 3u) << asked.dump().substr(0, 2000);
  EXPECT_NE(replies[1].find(std::string(1000, 'b')), std::string::npos) << replies[1].substr(0, 200);
  EXPECT_NE(replies[2].find(std::string(1000, 'c')), std::string::npos) << replies[2].substr(0, 200);
}

std::vector<PendingApprovalInfo> pending_in(DispatchRig& rig, const std::string& session) {
  return rig.app->approvals->pending_approvals_for_session(session);
}

Json approve(DispatchRig& rig, const std::string& session, const std::string& call_id, bool approved) {
  return DispatchRig::parse(rig.request(
      Json{{"cmd", "approve"}, {"session_id", session}, {"call_id", call_id}, {"approved", approved}}
          .dump()));
}

// The output text of the session's last tool result.
std::string last_output(DispatchRig& rig, const std::string& session) {
  std::string out;
  for (const Json& e : events_of(rig, session))
    if (e.value("kind", "") == "tool_result") out = e["output"].dump();
  return out;
}

// Ids a hostile or broken server may give its calls: ten thousand characters; line feeds, quotes
// and markup; a NUL and an escape sequence; the id an ordinary server gives every first call.
// Two sessions wait for approval of a call under the same id: each is answered under the id its
// session's events give the call, reaches only that call, and a later call of the id in the same
// session waits under an id of its own, which the model's id does not answer.
TEST(DispatchCallIdsHostile, HostileIdsWaitForApprovalEachInItsOwnSessionAndCall) {
  const std::vector<std::string> ids = {std::string(10000, 'x'),
                                        "a\nb\r\t\"c'<img src=x onerror=alert(1)>&amp;</details>",
                                        std::string("nul\0\x1b[31m", 9), "call_1"};
  for (std::size_t k = 0; k < ids.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string id = ids[k];
    DispatchRig rig;
    ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"set_policy","approval":"unless-trusted"})"))["ok"],
              true);
    answer_users_with(rig, [id](const std::string& text) -> std::optional<std::vector<AskedCall>> {
      if (!text.starts_with("跑 ")) return std::nullopt;
      return std::vector<AskedCall>{{id, "shell", Json{{"cmd", "echo " + text.substr(4)}}.dump()}};
    });
    auto first = rig.start(send_command("跑 一", "s1").dump());
    auto second = rig.start(send_command("跑 二", "s2").dump());
    ASSERT_TRUE(DispatchRig::until(
        [&] { return pending_in(rig, "s1").size() == 1 && pending_in(rig, "s2").size() == 1; }));
    const std::string filed = pending_in(rig, "s1").front().call_id;
    EXPECT_EQ(filed, pending_in(rig, "s2").front().call_id);
    EXPECT_EQ(call_ids_in(events_of(rig, "s1")), std::vector<std::string>{filed});
    if (k == 1) {
      dispatch_held_rig::record_reply(
          kRepliesVar, "get_events#hostile-pending",
          DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s2"})")));
      dispatch_held_rig::record_reply(
          kRepliesVar, "list_pending_approvals#hostile-pending",
          DispatchRig::parse(rig.request(R"({"cmd":"list_pending_approvals","session_id":"s2"})")));
    }

    EXPECT_EQ(approve(rig, "s1", filed, true)["data"]["resolved"], true);
    EXPECT_EQ(DispatchRig::parse(first.get())["data"]["reason"], "completed");
    EXPECT_NE(last_output(rig, "s1").find("一"), std::string::npos) << last_output(rig, "s1");
    ASSERT_EQ(pending_in(rig, "s2").size(), 1u) << "s1's answer reached s2";

    // The same id again in s1: the call waits under an id of its own.
    auto third = rig.start(send_command("跑 三", "s1").dump());
    ASSERT_TRUE(DispatchRig::until([&] { return pending_in(rig, "s1").size() == 1; }));
    const std::string renamed = pending_in(rig, "s1").front().call_id;
    EXPECT_NE(renamed, id);
    EXPECT_EQ(approve(rig, "s1", id, true)["data"]["resolved"], false);
    EXPECT_EQ(pending_in(rig, "s1").size(), 1u);
    EXPECT_EQ(approve(rig, "s1", renamed, true)["data"]["resolved"], true);
    EXPECT_EQ(DispatchRig::parse(third.get())["data"]["reason"], "completed");
    EXPECT_NE(last_output(rig, "s1").find("三"), std::string::npos) << last_output(rig, "s1");

    const Json denied = approve(rig, "s2", filed, false);
    EXPECT_EQ(denied["data"]["resolved"], true);
    if (k == 1) dispatch_held_rig::record_reply(kRepliesVar, "approve#hostile-pending", denied);
    EXPECT_EQ(DispatchRig::parse(second.get())["data"]["reason"], "completed");
    EXPECT_NE(last_output(rig, "s2").find("denied"), std::string::npos) << last_output(rig, "s2");

    expect_every_turn_request_in_order(rig);
  }
}

// Three hundred calls in one answer, under one id or none: each runs and is answered in its place,
// in the order of the calls, under an id of its own.
TEST(DispatchCallIdsHostile, ThreeHundredCallsOfOneAnswerAreAnsweredEachInItsPlace) {
  DispatchRig rig;
  write_files(rig);
  std::vector<AskedCall> calls;
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < 300; ++i) {
    const bool small = i % 2 == 0;
    calls.push_back({i % 3 == 0 ? "" : "call_1", "fs_read", read_call(small ? "small.txt" : "other.txt")});
    wanted.push_back(small ? kCurrent : "另一个文件");
  }
  answer_users_with(rig, [calls](const std::string& text) -> std::optional<std::vector<AskedCall>> {
    if (text != "读很多次") return std::nullopt;
    return calls;
  });
  const Json reply = send(rig, "读很多次");
  ASSERT_EQ(reply["data"]["reason"], "completed") << reply;
  const std::vector<std::string> ids = call_ids_in(events_of(rig));
  ASSERT_EQ(ids.size(), 300u);
  EXPECT_TRUE(all_different(ids));
  expect_replies(rig, "读很多次", wanted);
}

// A server that takes up the ids the application made up for calls without one: the calls it
// asks for under them next time, and twice in one answer, are calls of their own.
TEST(DispatchCallIdsHostile, AServerRepeatingTheApplicationsMadeUpIdsGetsCallsOfTheirOwn) {
  DispatchRig rig;
  write_files(rig);
  std::vector<std::string> made_up;
  answer_users_with(rig, [&](const std::string& text) -> std::optional<std::vector<AskedCall>> {
    if (text == "先读")
      return std::vector<AskedCall>{{"", "fs_read", read_call("small.txt")},
                                    {"", "fs_read", read_call("other.txt")}};
    if (text == "再读")
      return std::vector<AskedCall>{{made_up.at(1), "fs_read", read_call("small.txt")},
                                    {made_up.at(0), "fs_read", read_call("other.txt")},
                                    {made_up.at(0), "fs_read", read_call("small.txt")}};
    return std::nullopt;
  });
  ASSERT_EQ(send(rig, "先读")["data"]["reason"], "completed");
  made_up = call_ids_in(events_of(rig));
  ASSERT_EQ(made_up.size(), 2u);
  for (const std::string& id : made_up) EXPECT_TRUE(id.starts_with("call_") && id.size() == 21) << id;
  ASSERT_EQ(send(rig, "再读")["data"]["reason"], "completed");
  EXPECT_TRUE(all_different(call_ids_in(events_of(rig))));
  expect_replies(rig, "再读", {kCurrent, "另一个文件", kCurrent});
}

// A restart while a call waits for approval, then a turn whose server asks again under the same
// id: every request the server is sent holds each call's reply right after it, under its id.
TEST(DispatchCallIdsHostile, ARestartDuringAnApprovalThenANewTurnSendsEveryCallItsReply) {
  DispatchRig rig;
  write_files(rig);
  ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"set_policy","approval":"unless-trusted"})"))["ok"],
            true);
  answer_users_with(rig, [](const std::string& text) -> std::optional<std::vector<AskedCall>> {
    if (text == "跑一下")
      return std::vector<AskedCall>{{"call_1", "shell", Json{{"cmd", "echo 等待"}}.dump()}};
    if (text == "读一下") return std::vector<AskedCall>{{"call_1", "fs_read", read_call("small.txt")}};
    return std::nullopt;
  });
  auto waiting = rig.start(send_command("跑一下").dump());
  ASSERT_TRUE(DispatchRig::until([&] { return pending_in(rig, "s1").size() == 1; }));
  rig.rebuild();
  waiting.wait();
  ASSERT_EQ(send(rig, "读一下")["data"]["reason"], "completed");
  EXPECT_TRUE(all_different(call_ids_in(events_of(rig))));
  expect_replies(rig, "读一下", {kCurrent});
  expect_every_turn_request_in_order(rig);
}

// Streamed calls with "index" and no id: each gets an id made up for it and runs.
TEST(DispatchCallIdsHostile, StreamedCallsWithIndexAndNoIdRunEachUnderAnIdOfItsOwn) {
  DispatchRig rig;
  write_files(rig);
  answer_users_with(rig, [](const std::string& text) -> std::optional<std::vector<AskedCall>> {
    if (text != "读两个") return std::nullopt;
    return std::vector<AskedCall>{{"", "fs_read", read_call("small.txt")},
                                  {"", "fs_read", read_call("other.txt")}};
  });
  const auto outcome = streamed_turn(rig, "读两个");
  ASSERT_TRUE(outcome) << outcome.error().text;
  const std::vector<std::string> ids = call_ids_in(events_of(rig));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(all_different(ids));
  expect_replies(rig, "读两个", {kCurrent, "另一个文件"});
}

// A sub-agent's server gives its calls the id the parent's task call carries, twice in one answer
// and again in the next: the sub-agent's calls are answered each in its place, and the parent's
// call gets the sub-agent's outcome.
TEST(DispatchCallIdsHostile, ASubAgentsCallsUnderItsParentsIdAreAnsweredInTheirPlaces) {
  DispatchRig rig;
  write_files(rig);
  const std::string task = Json{{"prompt", "子任务"}, {"subagent_type", "explore"}}.dump();
  answer_users_with(rig, [task](const std::string& text) -> std::optional<std::vector<AskedCall>> {
    if (text == "派个子任务") return std::vector<AskedCall>{{"call_1", "task", task}};
    if (text == "子任务")
      return std::vector<AskedCall>{{"call_1", "fs_read", read_call("small.txt")},
                                    {"call_1", "fs_read", read_call("other.txt")}};
    return std::nullopt;
  });
  const Json reply = send(rig, "派个子任务");
  ASSERT_EQ(reply["data"]["reason"], "completed") << reply;
  expect_every_turn_request_in_order(rig);
  bool sub_answered = false;
  for (const std::string& text : rig.chat->bodies()) {
    if (!fakes::offers_tools(text) || fakes::last_user_message(text).text != "子任务") continue;
    const Json body = body_of(text);
    if (body["messages"].back().value("role", "") != "tool") continue;
    sub_answered = true;
    const auto replies = last_replies(body);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_NE(replies[0].find(kCurrent), std::string::npos) << replies[0];
    EXPECT_NE(replies[1].find("另一个文件"), std::string::npos) << replies[1];
  }
  EXPECT_TRUE(sub_answered);
  EXPECT_NE(last_output(rig, "s1").find("task_id"), std::string::npos) << last_output(rig, "s1");
}

}  // namespace
}  // namespace agent::app::dispatch_call_ids_hostile_test
