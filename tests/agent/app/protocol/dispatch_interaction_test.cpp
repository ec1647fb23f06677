// The approval command's cases over a live approval registry, plan mode refusals, and the model
// settings commands' configuration objects.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/model_commands.hpp"
#include "base/json_writer.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_interaction_test {
namespace {

using dispatch_rig::DispatchRig;
namespace asio = boost::asio;

// A tool call of session s1 waiting for approval, filed with `group` when given.
struct Waiting {
  std::shared_ptr<std::optional<ApprovalAnswer>> answer = std::make_shared<std::optional<ApprovalAnswer>>();
};

Waiting file_call(DispatchRig& rig, const std::string& call_id, std::optional<std::string> group) {
  Waiting waiting;
  auto ask = [](std::shared_ptr<ApprovalRegistry> registry, std::string call_id,
                std::optional<std::string> group,
                std::shared_ptr<std::optional<ApprovalAnswer>> out) -> asio::awaitable<void> {
    ToolCall call{std::move(call_id), "files__write", Json::object()};
    if (group)
      *out = co_await registry->request_group_approval("s1", std::move(call), std::move(*group), "why",
                                                       std::nullopt);
    else
      *out = co_await registry->request_approval("s1", std::move(call), "why", std::nullopt);
  };
  asio::co_spawn(rig.runtime.executor(), ask(rig.app->approvals, call_id, std::move(group), waiting.answer),
                 asio::detached);
  EXPECT_TRUE(DispatchRig::until([&] {
    for (const auto& info : rig.app->approvals->pending_approvals_for_session("s1"))
      if (info.call_id == call_id) return true;
    return false;
  }));
  return waiting;
}

std::string approve(DispatchRig& rig, const std::string& fields) {
  return rig.request(R"({"cmd":"approve",)" + fields + "}");
}

std::string approve_reply(bool resolved, const std::string& call_id, bool approved, bool all,
                          const std::string& persist_error = "null") {
  return std::string(R"({"ok":true,"data":{"resolved":)") + (resolved ? "true" : "false") +
         R"(,"call_id":")" + call_id + R"(","approved":)" + (approved ? "true" : "false") + R"(,"all":)" +
         (all ? "true" : "false") + R"(,"persist_error":)" + persist_error + "}}";
}

// A connector hub whose user layer holds the disabled stdio connector "files" (approval on-request).
void with_files_connector(DispatchRig& rig) {
  test_support::write_file(rig.root() / "config" / "mcp.json",
                           R"({"files": {"type": "stdio", "command": "files-server", "enabled": false}})");
  rig.app->hub = McpHub::open(rig.root() / "config" / "mcp.json", rig.root(), ToolRegistry());
}

TEST(DispatchApprovals, ApproveCases) {
  DispatchRig rig;
  with_files_connector(rig);
  ApprovalRegistry& registry = *rig.app->approvals;

  // An empty session id changes nothing, even with "all".
  Waiting first = file_call(rig, "c1", std::nullopt);
  EXPECT_EQ(approve(rig, R"("call_id":"c1","approved":true,"all":true)"),
            approve_reply(false, "c1", true, true));
  EXPECT_FALSE(registry.allows_all(""));
  EXPECT_FALSE(registry.allows_all("s1"));

  // Denied with "all": the call is answered, approve-all is not set.
  EXPECT_EQ(approve(rig, R"("call_id":"c1","approved":false,"all":true,"session_id":"s1","note":"不行")"),
            approve_reply(true, "c1", false, true));
  ASSERT_TRUE(DispatchRig::until([&] { return first.answer->has_value(); }));
  EXPECT_FALSE((*first.answer)->approved);
  EXPECT_EQ((*first.answer)->note, "不行");
  EXPECT_FALSE(registry.allows_all("s1"));

  // A call that is not pending, whatever the scope.
  EXPECT_EQ(approve(rig, R"("call_id":"gone","approved":true,"session_id":"s1","scope":"server-always")"),
            approve_reply(false, "gone", true, false));

  // A scope other than server-always allows the group and leaves the connector alone.
  file_call(rig, "c2", "mcp:files");
  EXPECT_EQ(approve(rig, R"("call_id":"c2","approved":true,"session_id":"s1","scope":"session")"),
            approve_reply(true, "c2", true, false));
  EXPECT_TRUE(registry.allows_group("s1", "mcp:files"));
  EXPECT_EQ(rig.app->hub->user_connector_config("files")->approval, "on-request");

  // server-always without a recorded group allows nothing more and saves nothing.
  file_call(rig, "c3", std::nullopt);
  EXPECT_EQ(approve(rig, R"("call_id":"c3","approved":true,"session_id":"s1","scope":"server-always")"),
            approve_reply(true, "c3", true, false));
  EXPECT_EQ(rig.app->hub->user_connector_config("files")->approval, "on-request");

  // server-always on mcp:files sets the user connector's approval to never.
  file_call(rig, "c4", "mcp:files");
  EXPECT_EQ(approve(rig, R"("call_id":"c4","approved":true,"session_id":"s1","scope":"server-always")"),
            approve_reply(true, "c4", true, false));
  EXPECT_EQ(rig.app->hub->user_connector_config("files")->approval, "never");

  // A group that is no user connector: the approval still counts, the save reports why not.
  file_call(rig, "c5", "mcp:other");
  EXPECT_EQ(approve(rig, R"("call_id":"c5","approved":true,"session_id":"s1","scope":"server-always")"),
            approve_reply(true, "c5", true, false, R"("未知连接器：「other」")"));
  EXPECT_TRUE(registry.allows_group("s1", "mcp:other"));
}

// Services that number the calls of each answer afresh ask for `call_1` every time: the call of a
// later answer is filed, approved and run as its own call, under an id of its own in the session
// (the first keeps the server's).
TEST(DispatchApprovals, ACallIdRepeatedInALaterAnswerIsItsOwnCall) {
  DispatchRig rig;
  SessionMeta meta;
  meta.id = "s1";
  meta.title = "已命名";
  ASSERT_TRUE(rig.app->store->save_meta(meta));
  std::vector<std::string> filed;
  for (const std::string round : {"1", "2"}) {
    rig.chat->answer(fakes::whole_tool_call("call_1", "shell", R"({"cmd":"echo round )" + round + R"("})"));
    auto sent = rig.start(R"({"cmd":"send","session_id":"s1","text":"第 )" + round + R"( 次"})");
    // Until the call waits (or the turn ended without asking, which fails below with its reply).
    ASSERT_TRUE(DispatchRig::until([&] {
      return !rig.app->approvals->pending_approvals_for_session("s1").empty() ||
             sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "round "
        << round;
    ASSERT_NE(sent.wait_for(std::chrono::seconds(0)), std::future_status::ready) << sent.get();
    const auto pending = rig.app->approvals->pending_approvals_for_session("s1");
    ASSERT_EQ(pending.size(), 1u);
    const std::string id = pending[0].call_id;
    filed.push_back(id);
    EXPECT_EQ(approve(rig, R"("call_id":")" + id +
                               R"(","approved":true,"all":false,"session_id":"s1","note":"","scope":"")"),
              approve_reply(true, id, true, false))
        << "round " << round;
    const base::Json reply = DispatchRig::parse(sent.get());
    EXPECT_EQ(reply["data"]["reason"], "completed") << reply;
  }
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[0], "call_1");
  EXPECT_NE(filed[1], "call_1");
  const base::Json events = DispatchRig::parse(
      rig.request(R"({"cmd":"get_events","session_id":"s1","limit":200})"))["data"]["events"];
  std::vector<std::string> seen;
  for (const auto& e : events) {
    const std::string kind = e.value("kind", "");
    if (kind == "approval_requested" || kind == "approval_resolved")
      seen.push_back(kind + ":" +
                     (e.value("call_id", "") == filed[0]   ? "first"
                      : e.value("call_id", "") == filed[1] ? "second"
                                                           : "?"));
    if (kind == "tool_result") {
      const std::string output = e["output"].dump();
      seen.push_back(std::string("tool_result:") + (e.value("ok", false) ? "ok" : "failed") +
                     (output.find("round 1") != std::string::npos   ? ":1"
                      : output.find("round 2") != std::string::npos ? ":2"
                                                                    : ":?"));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"approval_requested:first", "approval_resolved:first",
                                            "tool_result:ok:1", "approval_requested:second",
                                            "approval_resolved:second", "tool_result:ok:2"}));
}

TEST(DispatchApprovals, TheScopeIsMatchedExactlyAndACallIsAnsweredOnlyFromItsSessionOnce) {
  DispatchRig rig;
  with_files_connector(rig);
  ApprovalRegistry& registry = *rig.app->approvals;
  const auto approval_of_files = [&] { return rig.app->hub->user_connector_config("files")->approval; };

  // Another letter case is not "server-always": the group is allowed, nothing is saved.
  file_call(rig, "d1", "mcp:files");
  EXPECT_EQ(approve(rig, R"("call_id":"d1","approved":true,"session_id":"s1","scope":"Server-Always")"),
            approve_reply(true, "d1", true, false));
  EXPECT_TRUE(registry.allows_group("s1", "mcp:files"));
  EXPECT_EQ(approval_of_files(), "on-request");

  // A group without the "mcp:" prefix names the server as it stands.
  file_call(rig, "d2", "files");
  EXPECT_EQ(approve(rig, R"("call_id":"d2","approved":true,"session_id":"s1","scope":"server-always")"),
            approve_reply(true, "d2", true, false));
  EXPECT_EQ(approval_of_files(), "never");
  EXPECT_TRUE(registry.allows_group("s1", "files"));

  // Another session does not reach the call; its own session answers it once.
  Waiting third = file_call(rig, "d3", std::nullopt);
  EXPECT_EQ(approve(rig, R"("call_id":"d3","approved":true,"session_id":"s2")"),
            approve_reply(false, "d3", true, false));
  EXPECT_EQ(registry.pending_approvals_for_session("s1").size(), 1u);
  EXPECT_EQ(approve(rig, R"("call_id":"d3","approved":true,"session_id":"s1")"),
            approve_reply(true, "d3", true, false));
  ASSERT_TRUE(DispatchRig::until([&] { return third.answer->has_value(); }));
  EXPECT_EQ(approve(rig, R"("call_id":"d3","approved":true,"session_id":"s1")"),
            approve_reply(false, "d3", true, false));
}

TEST(DispatchApprovals, PlanModeRefusesMessagingSessionsBeforeAnyLookup) {
  DispatchRig rig;
  const std::string refused =
      R"({"ok":false,"error":{"code":"bad_request","message":"bad request: IM 助理会话不支持计划模式"}})";
  EXPECT_EQ(rig.request(R"({"cmd":"set_plan_mode","session_id":"im-assistant","enabled":true})"), refused);
  EXPECT_EQ(rig.request(R"({"cmd":"set_plan_mode","session_id":"im-team-x","enabled":true})"), refused);
  EXPECT_EQ(rig.request(R"({"cmd":"set_plan_mode","session_id":"ghost","enabled":true})"),
            R"({"ok":false,"error":{"code":"not_found","message":"not found: session 'ghost'"}})");
}

TEST(DispatchModels, ConfigurationObjectsCarryOnlyWhatTheRequestHolds) {
  protocol::TestModelConfig probe;
  probe.base_url = "http://h/v1";
  probe.model = "m";
  probe.timeout_ms = 30000;
  EXPECT_EQ(base::write_json_value(protocol::test_model_config_object(probe)),
            R"({"base_url":"http://h/v1","model":"m","timeout_ms":30000})");

  protocol::SetModelConfig save;
  save.base_url = "http://h/v1";
  save.temperature = 0.7f;
  save.name = "n";
  EXPECT_EQ(
      base::write_json_value(protocol::set_model_config_object(std::move(save))),
      R"({"base_url":"http://h/v1","api_key_action":"keep","name":"n","temperature":0.699999988079071})");
}

TEST(DispatchModels, AnOutOfRangeTemperatureKeepsTheStoredOne) {
  DispatchRig rig;
  const base::Json created = DispatchRig::parse(rig.request(
      R"({"cmd":"set_model_config","name":"本地","base_url":"http://127.0.0.1:9/v1","api_key_action":"set",)"
      R"("model":"m1","temperature":0.5,"models":[{"id":"m1"}]})"));
  ASSERT_EQ(created["ok"], true) << created;
  const std::string id = created["data"]["id"].get<std::string>();
  const base::Json updated = DispatchRig::parse(rig.request(
      R"({"cmd":"set_model_config","id":")" + id +
      R"(","base_url":"http://127.0.0.1:9/v1","api_key_action":"keep","temperature":1e39,"models":[{"id":"m1"}]})"));
  ASSERT_EQ(updated["ok"], true) << updated;
  const base::Json config =
      DispatchRig::parse(rig.request(R"({"cmd":"get_model_config","id":")" + id + R"(","reveal":false})"));
  EXPECT_EQ(config["data"]["temperature"], 0.5) << config;
}

}  // namespace
}  // namespace agent::app::dispatch_interaction_test
