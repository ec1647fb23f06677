// Through the application as the host builds it, against model servers whose call ids are not
// unique: a server that numbers the calls of each answer afresh (`call_1` every time) still gets
// every current output after old ones were pruned; two calls of one answer under one id are
// answered each in its place, in the order of the calls; calls without an id do not take the ids
// an earlier run made up; streamed calls without "index" run as the calls they are; a call cut by
// a restart while it waited for approval is answered right after its answer's other results.
// A log written by an earlier version, which kept the server's ids as they came, renders and
// prunes the same way.
//
// With TV_CALL_IDS_REPLIES set, the events of that earlier version's log as the application
// answers them are recorded in that file for the page's own test
// (tests/ui/workbench_call_ids.test.js).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_call_ids_rig.hpp"
#include "agent/app/protocol/dispatch_held_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "fakes/chat_request_view.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_call_ids_test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using dispatch_rig::DispatchRig;
using fakes::AskedCall;
using namespace dispatch_call_ids_rig;

constexpr const char* kRepliesVar = "TV_CALL_IDS_REPLIES";

TEST(DispatchCallIds, AServerThatReusesCallIdsGetsEveryCurrentOutputAfterAPruning) {
  DispatchRig rig;
  write_files(rig);
  const std::vector<std::string> files = {"big_a.txt", "big_b.txt", "big_c.txt", "small.txt", "other.txt"};
  std::set<std::string> sent;
  for (const std::string& file : files) sent.insert("读 " + file);
  answer_users_with(rig, [sent](const std::string& text) -> std::optional<std::vector<AskedCall>> {
    if (!sent.contains(text)) return std::nullopt;
    return std::vector<AskedCall>{{"call_1", "fs_read", read_call(text.substr(text.find(' ') + 1))}};
  });
  for (const std::string& file : files) {
    const Json reply = send(rig, "读 " + file);
    ASSERT_EQ(reply["data"]["reason"], "completed") << reply;
  }
  const Json events = events_of(rig);
  bool pruned = false;
  for (const Json& e : events) pruned = pruned || e.value("kind", "") == "tool_outputs_pruned";
  ASSERT_TRUE(pruned) << "no output was pruned: " << events.dump().substr(0, 2000);

  // Every answer's own output reaches the model whole, the pruned ones only before it.
  const std::vector<Json> asked = requests_after_calls(rig, sent);
  ASSERT_EQ(asked.size(), 5u);
  const char* const wanted[] = {"aaaa", "bbbb", "cccc", kCurrent, "另一个文件"};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto replies = last_replies(asked[i]);
    ASSERT_EQ(replies.size(), 1u) << i;
    EXPECT_NE(replies[0].find(wanted[i]), std::string::npos) << i << ": " << replies[0].substr(0, 200);
    EXPECT_EQ(replies_out_of_place(asked[i]), std::vector<std::string>{}) << i;
  }
  const std::string last = asked.back().dump();
  EXPECT_NE(last.find("较早的工具输出已清理"), std::string::npos) << "the oldest output is pruned";
  EXPECT_NE(last.find(kCurrent), std::string::npos);
}

// An answer with two calls under one id, the second refused before the first runs: each call is
// answered in its own place, in the order of the calls, under an id of its own.
TEST(DispatchCallIds, TwoCallsOfOneIdAreAnsweredInTheirOwnPlacesAndOrder) {
  DispatchRig rig;
  write_files(rig);
  answer_users_with(rig, [](const std::string& text) -> std::optional<std::vector<AskedCall>> {
    if (text != "做两件事") return std::nullopt;
    return std::vector<AskedCall>{{"call_1", "fs_read", read_call("small.txt")},
                                  {"call_1", "no_such_tool", "{}"}};
  });
  const Json reply = send(rig, "做两件事");
  ASSERT_EQ(reply["data"]["reason"], "completed") << reply;

  const std::vector<std::string> ids = call_ids_in(events_of(rig));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "call_1");
  EXPECT_NE(ids[1], "call_1");
  expect_replies(rig, "做两件事", {kCurrent, "unknown tool 'no_such_tool'"});
}

// A server that sends each call whole in one fragment without "index": each is a call of its own,
// and runs.
TEST(DispatchCallIds, StreamedCallsWithoutIndexRunAsTheirCalls) {
  DispatchRig rig;
  write_files(rig);
  rig.chat->script({"好了"});
  bool asked = false;
  rig.chat->respond([&](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
    if (asked || !fakes::offers_tools(r.body) || fakes::last_user_message(r.body).text != "读两个文件")
      return std::nullopt;
    asked = true;
    return fakes::stream_tool_calls(
        {{"fc-1", "fs_read", read_call("small.txt")}, {"fc-2", "fs_read", read_call("other.txt")}},
        fakes::CallIndex::LeftOut);
  });
  const auto outcome = streamed_turn(rig, "读两个文件");
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->reason, TurnEndReason::Completed);

  std::vector<std::string> outputs;
  std::string notes;
  for (const Json& e : events_of(rig)) {
    if (e.value("kind", "") == "tool_result")
      outputs.push_back(e["output"].value("text", e["output"].dump()));
    if (e.value("kind", "") == "note") notes += e.value("text", "");
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{kCurrent, "另一个文件"}));
  EXPECT_EQ(notes, "");
}

// Calls without an id get ids made up anew; the ids an earlier run made up (from a counter that
// started again with every process, `call_0` first) stay theirs.
TEST(DispatchCallIds, MadeUpIdsDoNotRepeatThoseOfAnEarlierRun) {
  DispatchRig rig;
  write_files(rig);
  const ToolCall first{"call_0", "fs_read", Json{{"path", "small.txt"}}};
  const ToolCall second{"call_1", "fs_read", Json{{"path", "other.txt"}}};
  ASSERT_TRUE(rig.app->store->append_events(
      "s1", {event(1, EventKind::TurnStarted{1, "上次"}), event(2, EventKind::UserMessage{"上次", {}, {}}),
             event(3, EventKind::ModelMessage{std::nullopt, {first, second}}),
             event(4, EventKind::ToolResult{"call_0", true, Json{{"text", "上次的输出一"}}}),
             event(5, EventKind::ToolResult{"call_1", true, Json{{"text", "上次的输出二"}}}),
             event(6, EventKind::ModelMessage{std::string("好了"), {}}),
             event(7, EventKind::TurnEnded{1, TurnEndReason::Completed, 2, std::nullopt})}));
  answer_users_with(rig, [](const std::string& text) -> std::optional<std::vector<AskedCall>> {
    if (text != "再读一次") return std::nullopt;
    return std::vector<AskedCall>{{"", "fs_read", read_call("small.txt")},
                                  {"", "fs_read", read_call("other.txt")}};
  });
  const Json reply = send(rig, "再读一次");
  ASSERT_EQ(reply["data"]["reason"], "completed") << reply;

  const std::vector<std::string> ids = call_ids_in(events_of(rig));
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_TRUE(all_different(ids)) << ids[2] << " " << ids[3];
  expect_replies(rig, "再读一次", {kCurrent, "另一个文件"});
}

// The application ended while a call waited for approval (a restart, say): the log holds the
// answer's first call refused and the second call asked about, and nothing after. The next turn's
// request answers the second call as interrupted right after the first one's reply, before the
// next user message, as servers that check the order require: with the result the next turn
// stored for it when it ended the cut turn.
TEST(DispatchCallIds, ACallCutByARestartIsAnsweredRightAfterItsCall) {
  DispatchRig rig;
  const ToolCall refused{"call_1", "no_such_tool", Json::object()};
  const ToolCall waited{"call_2", "shell", Json{{"cmd", "echo 等待批准"}}};
  ASSERT_TRUE(rig.app->store->append_events(
      "s1",
      {event(1, EventKind::TurnStarted{1, "跑一下"}), event(2, EventKind::UserMessage{"跑一下", {}, {}}),
       event(3, EventKind::ModelMessage{std::nullopt, {refused, waited}}),
       event(4, EventKind::ToolInvoked{refused}),
       event(5, EventKind::ToolResult{"call_1", false, Json{{"error", "unknown tool 'no_such_tool'"}}}),
       event(6, EventKind::ToolInvoked{waited}),
       event(7, EventKind::ApprovalRequested{"call_2", "shell", "needs approval", "echo 等待批准", {}, {}})}));
  rig.rebuild();

  const Json asked = next_turn_request(rig);
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(replies_out_of_place(asked), std::vector<std::string>{}) << asked.dump();
  const auto replies = last_replies(asked);
  ASSERT_EQ(replies.size(), 2u) << asked.dump();
  EXPECT_NE(replies[0].find("unknown tool"), std::string::npos) << replies[0];
  EXPECT_EQ(replies[1],
            R"({"error":"回合被中断：应用在这次调用完成前退出，调用结果未知","interrupted":true})");
  EXPECT_EQ(asked["messages"].back().value("role", ""), "user") << asked.dump();
  EXPECT_EQ(fakes::last_user_message(asked.dump()).text, "继续");
}

// A log as an earlier version wrote it, with the server's ids as they came: two calls of one
// answer under `call_1`, their results in the order of the calls, a pruning of `call_1`, and a
// later answer's `call_1`. The next request sends the pruned outputs as pruned and the later one
// whole, each reply in its place; the events are recorded for the page.
TEST(DispatchCallIds, AnEarlierVersionsLogRendersAndPrunesEachCallInItsPlace) {
  DispatchRig rig;
  write_files(rig);
  const Json question = Json::parse(R"({"questions":[{"id":"q1","header":"确认","question":"要继续吗？",
      "options":[{"label":"是"},{"label":"否"}]}]})");
  const ToolCall asked_user{"call_1", "ask_user", question};
  const ToolCall shell{"call_1", "shell", Json{{"cmd", "echo 你好"}}};
  const ToolCall later{"call_1", "shell", Json{{"cmd", "echo 第二次"}}};
  ASSERT_TRUE(rig.app->store->append_events(
      "s1",
      {event(1, EventKind::TurnStarted{1, "问我"}), event(2, EventKind::UserMessage{"问我", {}, {}}),
       event(3, EventKind::ModelMessage{std::nullopt, {asked_user, shell}}),
       event(4, EventKind::ToolInvoked{asked_user}), event(5, EventKind::ToolInvoked{shell}),
       event(6, EventKind::ToolResult{"call_1", true, Json{{"answers", {{"q1", {"是"}}}}}}),
       event(7, EventKind::ToolResult{"call_1", true, Json{{"stdout", "你好\n"}, {"exit_code", 0}}}),
       event(8, EventKind::ModelMessage{std::string("好了"), {}}),
       event(9, EventKind::TurnEnded{1, TurnEndReason::Completed, 2, std::nullopt}),
       event(10, EventKind::ToolOutputsPruned{{"call_1"}}), event(11, EventKind::TurnStarted{2, "再来"}),
       event(12, EventKind::UserMessage{"再来", {}, {}}),
       event(13, EventKind::ModelMessage{std::nullopt, {later}}), event(14, EventKind::ToolInvoked{later}),
       event(15, EventKind::ToolResult{"call_1", true, Json{{"stdout", "第二次\n"}, {"exit_code", 0}}}),
       event(16, EventKind::ModelMessage{std::string("好了"), {}}),
       event(17, EventKind::TurnEnded{2, TurnEndReason::Completed, 2, std::nullopt})}));
  dispatch_held_rig::record_reply(
      kRepliesVar, "get_events#earlier",
      DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1"})")));

  const Json asked = next_turn_request(rig);
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(replies_out_of_place(asked), std::vector<std::string>{"two calls under call_1"});
  std::vector<std::string> replies;
  for (const Json& m : asked["messages"])
    if (m.value("role", "") == "tool") replies.push_back(m["content"].get<std::string>());
  ASSERT_EQ(replies.size(), 3u) << asked.dump();
  EXPECT_NE(replies[0].find("\"pruned\":true"), std::string::npos) << replies[0];
  EXPECT_NE(replies[1].find("\"pruned\":true"), std::string::npos) << replies[1];
  EXPECT_NE(replies[2].find("第二次"), std::string::npos) << replies[2];
}

}  // namespace
}  // namespace agent::app::dispatch_call_ids_test
