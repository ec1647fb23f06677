// A sub-agent's tool approval through the request entry, as the workbench of the session that
// started it meets it: a foreground `task` whose sub-agent (or the sub-agent's own sub-agent) asks
// for a `shell` call under the default policy. The parent session's pending list holds the call,
// marked with the sub-agent that asked, under the sub-task's own session id; the answer given with
// that id lets the command run and the turn end, long before the approval's time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/subagent_waits.hpp"
#include "fakes/chat_request_view.hpp"

namespace agent::app::dispatch_subagent_approval_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

using subagent_waits::Asked;
using subagent_waits::first_subagent_approval;
using subagent_waits::request;

TEST(DispatchSubagentApproval, ASubAgentsCallIsListedWithItsParentAndAnsweredThere) {
  struct Case {
    const char* name;
    std::vector<std::string> chain;  // the sub-agent types, from the parent's sub-agent down
  };
  for (const Case& c :
       {Case{"one level", {"general-purpose"}}, Case{"nested", {"delegator", "general-purpose"}}}) {
    SCOPED_TRACE(c.name);
    DispatchRig rig;
    ASSERT_EQ(request(rig, Json::parse(R"({"cmd":"get_policy"})"))["data"]["approval"], "on-request");
    ASSERT_EQ(request(rig, Json::parse(R"({"cmd":"save_agent","spec":{"name":"delegator","title":"委派者",
        "description":"再分派子任务","tools":{"mode":"all"},"system_prompt":"你负责分派。","enabled":true,
        "task_grant":true}})"))["ok"],
              true);
    // Each level's model hands the next level its prompt; the last one asks for the command. Every
    // level numbers its calls afresh, as some model services do.
    const std::string parent_text = "请派子智能体运行命令（" + std::string(c.name) + "）";
    const auto prompt = [](std::size_t level) {
      return "第 " + std::to_string(level) + " 层子任务：运行命令";
    };
    rig.chat->respond([parent_text, prompt, chain = c.chain](
                          const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
      if (!fakes::offers_tools(r.body) || r.body.find("\"role\":\"tool\"") != std::string::npos)
        return std::nullopt;
      const std::string text = fakes::last_user_message(r.body).text;
      for (std::size_t level = 0; level < chain.size(); ++level) {
        if (text != (level == 0 ? parent_text : prompt(level))) continue;
        const Json args{{"prompt", prompt(level + 1)},
                        {"description", "第 " + std::to_string(level + 1) + " 层"},
                        {"subagent_type", chain[level]}};
        return fakes::whole_tool_call("call_1", "task", args.dump());
      }
      if (text == prompt(chain.size()))
        return fakes::whole_tool_call("call_1", "shell", R"({"cmd":"echo 子任务已运行"})");
      return std::nullopt;
    });
    rig.chat->script({"好了"});
    BusReceiver receiver = rig.app->bus.subscribe();
    auto sent = rig.start(Json{{"cmd", "send"}, {"session_id", "p1"}, {"text", parent_text}}.dump());

    const std::optional<Asked> asked = first_subagent_approval(receiver);
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->session_id.starts_with("subtask-")) << asked->session_id;
    // The bus names the session that started the sub-agent: the parent's, or its own sub-agent's.
    EXPECT_EQ(asked->parent == "p1", c.chain.size() == 1) << asked->parent;
    // The wait is filed just after its event.
    ASSERT_TRUE(DispatchRig::until(
        [&] { return !rig.app->approvals->pending_approvals_for_session(asked->session_id).empty(); }));

    const Json pending =
        request(rig, Json{{"cmd", "list_pending_approvals"}, {"session_id", "p1"}})["data"]["pending"];
    ASSERT_TRUE(pending.is_array());
    EXPECT_EQ(pending.size(), 1u) << pending.dump();
    const Json listed = pending.empty() ? Json::object() : pending[0];
    EXPECT_EQ(listed.value("session_id", ""), asked->session_id);
    EXPECT_EQ(listed.value("call_id", ""), asked->call_id);
    EXPECT_EQ(listed.value("tool", ""), "shell");
    const Json mark = listed.value("subagent", Json::object());
    EXPECT_EQ(mark.value("task_id", ""), asked->session_id) << listed.dump();
    EXPECT_EQ(mark.value("subagent_type", ""), c.chain.back());
    EXPECT_EQ(mark.value("description", ""), "第 " + std::to_string(c.chain.size()) + " 层");
    EXPECT_EQ(mark.value("background", true), false);

    // The wait is the sub-task's: an answer under the parent's id reaches nothing.
    EXPECT_EQ(request(rig, Json{{"cmd", "approve"},
                                {"session_id", "p1"},
                                {"call_id", asked->call_id},
                                {"approved", true}})["data"]["resolved"],
              false);
    // Answered with the listed wait's own ids (the bus event's, should the list miss it, so that
    // the turn ends either way).
    const std::string session = listed.value("session_id", asked->session_id);
    const std::string call = listed.value("call_id", asked->call_id);
    EXPECT_EQ(request(rig, Json{{"cmd", "approve"},
                                {"session_id", session},
                                {"call_id", call},
                                {"approved", true}})["data"]["resolved"],
              true);
    ASSERT_TRUE(DispatchRig::until(
        [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(DispatchRig::parse(sent.get()).value("ok", false), true);

    // The command ran in the sub-agent's session, and the parent's turn ended with the task's result.
    const auto events = [&](const std::string& id) {
      return request(rig, Json{{"cmd", "get_events"}, {"session_id", id}, {"limit", 200}})["data"]["events"];
    };
    std::string ran;
    for (const Json& e : events(asked->session_id))
      if (e.value("kind", "") == "tool_result") ran = e["output"].value("stdout", "");
    EXPECT_EQ(ran, "子任务已运行\n");
    const Json parent_events = events("p1");
    ASSERT_FALSE(parent_events.empty());
    EXPECT_EQ(parent_events.back().value("kind", ""), "turn_ended");
    bool task_done = false;
    for (const Json& e : parent_events)
      if (e.value("kind", "") == "tool_result" && e.value("ok", false) && e["output"].contains("final"))
        task_done = true;
    EXPECT_TRUE(task_done) << parent_events.dump().substr(0, 2000);
    EXPECT_EQ(request(rig, Json{{"cmd", "list_pending_approvals"}, {"session_id", "p1"}})["data"]["pending"],
              Json::array());
  }
}

}  // namespace
}  // namespace agent::app::dispatch_subagent_approval_test
