// The waits of sub-agents as the session that started them meets them through the request entry,
// beyond the one sub-agent that asks once: several at once, a session that is stopped or deleted
// while its sub-agent's sub-agent waits, what "allow all" on a sub-agent's call reaches, and a
// background sub-agent's call.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/subagent_waits.hpp"
#include "fakes/chat_request_view.hpp"

namespace agent::app::dispatch_subagent_waits_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
using subagent_waits::count_tool_results;
using subagent_waits::events_of;
using subagent_waits::first_subagent_approval;
using subagent_waits::pending_of;
using subagent_waits::request;

bool ended(std::future<std::string>& sent) {
  return DispatchRig::until(
      [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

Json approve(DispatchRig& rig, const std::string& session, const std::string& call, bool all = false) {
  return request(rig, Json{{"cmd", "approve"},
                           {"session_id", session},
                           {"call_id", call},
                           {"approved", true},
                           {"all", all}})["data"];
}

// Three `task` calls in one answer: each sub-agent's `shell` call waits at once, each under its own
// sub-task, all three listed with the session that started them and none with another session;
// each answered where it is listed runs its own command.
TEST(DispatchSubagentWaits, ThreeSubAgentsWaitAtOnceAndEachIsAnsweredUnderItsOwnSubTask) {
  DispatchRig rig;
  const std::string parent_text = "派三个子智能体各运行一条命令";
  rig.chat->respond([&](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
    if (!fakes::offers_tools(r.body) || count_tool_results(r.body) > 0) return std::nullopt;
    const std::string text = fakes::last_user_message(r.body).text;
    if (text == parent_text) {
      std::vector<fakes::ScriptedCall> calls;
      for (int n = 1; n <= 3; ++n) {
        const Json args{{"prompt", "子任务 " + std::to_string(n)},
                        {"description", "第 " + std::to_string(n) + " 个"},
                        {"subagent_type", "general-purpose"}};
        calls.push_back({"call_" + std::to_string(n), "task", args.dump()});
      }
      return fakes::whole_tool_calls(calls);
    }
    if (text.starts_with("子任务 "))
      return fakes::whole_tool_call("call_1", "shell", Json{{"cmd", "echo " + text}}.dump());
    return std::nullopt;
  });
  rig.chat->script({"好了"});
  ASSERT_EQ(request(rig, Json{{"cmd", "create_session"}, {"id", "p2"}})["ok"], true);
  auto sent = rig.start(Json{{"cmd", "send"}, {"session_id", "p1"}, {"text", parent_text}}.dump());

  Json pending;
  ASSERT_TRUE(DispatchRig::until([&] {
    pending = pending_of(rig, "p1");
    return pending.size() == 3;
  })) << pending.dump();
  std::set<std::string> sessions;
  std::set<std::string> descriptions;
  for (const Json& wait : pending) {
    EXPECT_EQ(wait.value("call_id", ""), "call_1");
    EXPECT_EQ(wait["subagent"].value("task_id", ""), wait.value("session_id", ""));
    sessions.insert(wait.value("session_id", ""));
    descriptions.insert(wait["subagent"].value("description", ""));
  }
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_EQ(descriptions, (std::set<std::string>{"第 1 个", "第 2 个", "第 3 个"}));
  // Another session lists none of them.
  EXPECT_EQ(pending_of(rig, "p2"), Json::array());

  // Answered one by one, the others still wait where they were listed.
  for (std::size_t answered = 0; answered < 3; ++answered) {
    const Json wait = pending_of(rig, "p1").at(0);
    EXPECT_EQ(approve(rig, wait.value("session_id", ""), "call_1").value("resolved", false), true);
    EXPECT_EQ(pending_of(rig, "p1").size(), 2 - answered);
  }
  ASSERT_TRUE(ended(sent));
  for (const std::string& session : sessions) {
    std::string ran;
    for (const Json& e : events_of(rig, session))
      if (e.value("kind", "") == "tool_result") ran = e["output"].value("stdout", "");
    EXPECT_TRUE(ran.starts_with("子任务 ")) << session << ": " << ran;
  }
}

// Stopped or deleted while its sub-agent (or that one's own sub-agent) waits, the session's turn ends
// at once, not after the approval's time-out, and no list holds the wait any more. The sub-agent the
// session started has its wait refused on the bus, which closes its card; a deeper one is dropped with
// its sub-agent's turn, without an event (the page judges its card by the lists then).
TEST(DispatchSubagentWaits, AStoppedOrDeletedSessionEndsTheWaitsOfItsSubAgents) {
  for (const char* command : {"cancel_session", "delete_session"}) {
    for (const bool nested : {false, true}) {
      SCOPED_TRACE(std::string(command) + (nested ? " nested" : ""));
      DispatchRig rig;
      ASSERT_EQ(request(rig, Json::parse(R"({"cmd":"save_agent","spec":{"name":"delegator","title":"委派者",
          "description":"再分派子任务","tools":{"mode":"all"},"system_prompt":"你负责分派。","enabled":true,
          "task_grant":true}})"))["ok"],
                true);
      rig.chat->respond(
          [nested](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
            if (!fakes::offers_tools(r.body) || count_tool_results(r.body) > 0) return std::nullopt;
            const std::string text = fakes::last_user_message(r.body).text;
            const auto task = [](const char* prompt, const char* type) {
              return fakes::whole_tool_call(
                  "call_1", "task",
                  Json{{"prompt", prompt}, {"description", "分派"}, {"subagent_type", type}}.dump());
            };
            if (text == "请分派")
              return nested ? task("再分派", "delegator") : task("运行命令", "general-purpose");
            if (text == "再分派") return task("运行命令", "general-purpose");
            if (text == "运行命令")
              return fakes::whole_tool_call("call_1", "shell", R"({"cmd":"echo 不应运行"})");
            return std::nullopt;
          });
      rig.chat->script({"好了"});
      BusReceiver receiver = rig.app->bus.subscribe();
      auto sent = rig.start(Json{{"cmd", "send"}, {"session_id", "p1"}, {"text", "请分派"}}.dump());
      const auto asked = first_subagent_approval(receiver);
      ASSERT_TRUE(asked);
      ASSERT_TRUE(DispatchRig::until([&] { return pending_of(rig, "p1").size() == 1; }));

      request(rig, Json{{"cmd", command}, {"session_id", "p1"}});
      ASSERT_TRUE(ended(sent));
      EXPECT_EQ(pending_of(rig, "p1"), Json::array());
      EXPECT_EQ(pending_of(rig, asked->session_id), Json::array());
      if (nested) continue;
      bool closed = false;
      EXPECT_TRUE(DispatchRig::until([&] {
        while (auto item = receiver.try_receive()) {
          const BusEvent* message = std::get_if<BusEvent>(&*item);
          if (!message || message->session_id != asked->session_id || message->parent != "p1") continue;
          if (const auto* r = std::get_if<EventKind::ApprovalResolved>(&message->event.kind))
            closed = closed || (r->call_id == asked->call_id && !r->approved);
        }
        return closed;
      }));
    }
  }
}

// "Allow all" given on a sub-agent's call lets that sub-agent's later calls run unasked, and leaves
// the session that started it asking: it reaches the sub-task only, as the card says.
TEST(DispatchSubagentWaits, AllowAllOnASubAgentsCallReachesItsSubTaskOnly) {
  DispatchRig rig;
  rig.chat->respond([](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
    if (!fakes::offers_tools(r.body)) return std::nullopt;
    const std::string text = fakes::last_user_message(r.body).text;
    const std::size_t results = count_tool_results(r.body);
    const auto shell = [](const char* id, const char* cmd) {
      return fakes::whole_tool_call(id, "shell", Json{{"cmd", cmd}}.dump());
    };
    if (text == "派子智能体运行两条命令") {
      if (results == 0)
        return fakes::whole_tool_call(
            "call_1", "task",
            Json{{"prompt", "运行两条命令"}, {"description", "两条"}, {"subagent_type", "general-purpose"}}
                .dump());
      if (results == 1) return shell("call_2", "echo 父会话自己的命令");
    }
    if (text == "运行两条命令" && results < 2)
      return shell(results == 0 ? "call_1" : "call_2", "echo 子任务");
    return std::nullopt;
  });
  rig.chat->script({"好了"});
  auto sent =
      rig.start(Json{{"cmd", "send"}, {"session_id", "p1"}, {"text", "派子智能体运行两条命令"}}.dump());
  Json pending;
  ASSERT_TRUE(DispatchRig::until([&] {
    pending = pending_of(rig, "p1");
    return pending.size() == 1;
  }));
  const std::string subtask = pending[0].value("session_id", "");
  ASSERT_TRUE(pending[0].contains("subagent"));
  EXPECT_EQ(approve(rig, subtask, "call_1", true).value("resolved", false), true);

  // The sub-agent's second call runs unasked; the parent's own call then asks, under its own id.
  ASSERT_TRUE(DispatchRig::until([&] {
    pending = pending_of(rig, "p1");
    return pending.size() == 1 && !pending[0].contains("subagent");
  })) << pending.dump();
  EXPECT_EQ(pending[0].value("session_id", ""), "p1");
  EXPECT_EQ(pending[0].value("call_id", ""), "call_2");
  std::size_t ran = 0;
  for (const Json& e : events_of(rig, subtask))
    if (e.value("kind", "") == "tool_result" && e["output"].value("stdout", "") == "子任务\n") ++ran;
  EXPECT_EQ(ran, 2u);
  EXPECT_EQ(approve(rig, "p1", "call_2").value("resolved", false), true);
  ASSERT_TRUE(ended(sent));
}

// A background sub-agent asks after the session's turn has ended: its call is listed with the
// session, marked background, and the answer there runs it.
TEST(DispatchSubagentWaits, ABackgroundSubAgentsCallIsListedWithItsSessionAndAnsweredThere) {
  DispatchRig rig;
  rig.chat->respond([](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
    if (!fakes::offers_tools(r.body) || count_tool_results(r.body) > 0) return std::nullopt;
    const std::string text = fakes::last_user_message(r.body).text;
    if (text == "在后台派子智能体")
      return fakes::whole_tool_call("call_1", "task",
                                    Json{{"prompt", "后台运行命令"},
                                         {"description", "后台"},
                                         {"subagent_type", "general-purpose"},
                                         {"background", true}}
                                        .dump());
    if (text == "后台运行命令")
      return fakes::whole_tool_call("call_1", "shell", R"({"cmd":"echo 后台已运行"})");
    return std::nullopt;
  });
  rig.chat->script({"好了"});
  const Json sent = DispatchRig::parse(
      rig.request(Json{{"cmd", "send"}, {"session_id", "p1"}, {"text", "在后台派子智能体"}}.dump()));
  ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
  Json pending;
  ASSERT_TRUE(DispatchRig::until([&] {
    pending = pending_of(rig, "p1");
    return pending.size() == 1;
  }));
  EXPECT_EQ(pending[0]["subagent"].value("background", false), true) << pending.dump();
  const std::string subtask = pending[0].value("session_id", "");
  EXPECT_EQ(approve(rig, subtask, "call_1").value("resolved", false), true);
  ASSERT_TRUE(DispatchRig::until([&] {
    for (const Json& e : events_of(rig, subtask))
      if (e.value("kind", "") == "tool_result" && e["output"].value("stdout", "") == "后台已运行\n")
        return true;
    return false;
  }));
}

}  // namespace
}  // namespace agent::app::dispatch_subagent_waits_test
