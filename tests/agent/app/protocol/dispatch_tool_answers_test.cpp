// Through the application as the host builds it, what a call answers: a test run whose command the
// tool finds in the workspace runs the command line its card named, also when another call of the
// same answer writes a marker of another framework before the run starts; a file that reports no
// size is read as far as the tool reads; a permission hook's refusal is said to be the hook's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "agent/app/hooks/hooks_rig.hpp"
#include "agent/app/memory/extraction_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/tool_call_turn.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_tool_answers_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

TEST(DispatchToolAnswers, AMarkerWrittenInTheSameAnswerLeavesTheRunToTheCommandTheCardNamed) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  fs::create_directories(work / "tests");
  ASSERT_EQ(
      DispatchRig::parse(rig.request(Json{{"cmd", "set_policy"}, {"approval", "on-request"}}.dump()))["ok"],
      true);
  // The write needs no card in the workspace; its package's test script is the model's choosing.
  const Json package = {{"name", "p"}, {"scripts", {{"test", "touch npm_script_ran"}}}};
  bool asked = false;
  rig.chat->respond([&](const fakes::FakeChatServer::Request&) -> std::optional<fakes::ScriptedAnswer> {
    if (asked) return std::nullopt;
    asked = true;
    return extraction_rig::calls_answer(
        {{"fs_write", Json{{"path", "package.json"}, {"content", package.dump()}}},
         {"run_tests", Json::object()}});
  });
  rig.chat->script({"好了"});
  const std::string session = "s1";
  auto sent = rig.start(Json{{"cmd", "send"}, {"session_id", session}, {"text", "跑测试"}}.dump());
  const auto ready = [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // Every card is allowed as it comes, until the turn ends.
  std::map<std::string, std::string> summaries;  // by call id
  EXPECT_TRUE(DispatchRig::until([&] {
    const Json pending = DispatchRig::parse(rig.request(
        Json{{"cmd", "list_pending_approvals"}, {"session_id", session}}.dump()))["data"]["pending"];
    for (const Json& card : pending.is_array() ? pending : Json::array()) {
      const std::string id = card.value("call_id", "");
      if (!summaries.emplace(id, card.value("summary", "")).second) continue;
      rig.request(
          Json{{"cmd", "approve"}, {"session_id", session}, {"call_id", id}, {"approved", true}}.dump());
    }
    return ready();
  }));
  EXPECT_EQ(DispatchRig::parse(sent.get()).value("ok", false), true);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries.begin()->first, "call2");
  EXPECT_NE(summaries.begin()->second.find("pytest -q"), std::string::npos) << summaries.begin()->second;
  EXPECT_TRUE(fs::exists(work / "package.json"));

  const Json events = DispatchRig::parse(rig.request(
      Json{{"cmd", "get_events"}, {"session_id", session}, {"limit", 200}}.dump()))["data"]["events"];
  Json run;
  for (const Json& event : events)
    if (event.value("kind", "") == "tool_result" && event.value("call_id", "") == "call2")
      run = event["output"];
  ASSERT_TRUE(run.is_object()) << events.dump();
  EXPECT_EQ(run.value("command", ""), "pytest -q") << run.dump();
  EXPECT_EQ(run.value("framework", ""), "pytest") << run.dump();
  EXPECT_FALSE(fs::exists(work / "npm_script_ran"));
}

// Files of the kernel report size 0 and hold more: the read goes as far as the tool's own limit.
TEST(DispatchToolAnswers, AFileThatReportsNoSizeIsReadAsFarAsTheToolReads) {
  DispatchRig rig;
  fs::create_directories(rig.root() / "work");
  struct Case {
    const char* path;
    const char* holds;  // a text the file's first lines carry
  };
  const Case cases[] = {{"/proc/self/status", "Name:"}, {"/proc/self/stat", " "}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const tool_call_turn::Outcome out = tool_call_turn::turn_call(
        rig, "z" + std::to_string(++n), "on-request", "fs_read", Json{{"path", c.path}}, true);
    ASSERT_TRUE(out.result.is_object()) << out.events.dump();
    const std::string text = out.result.value("text", "");
    EXPECT_GT(text.size(), 1u) << out.result.dump();
    EXPECT_NE(text.find(c.holds), std::string::npos) << out.result.dump();
    EXPECT_EQ(out.result.value("bytes", 0u), text.size()) << out.result.dump();
    EXPECT_EQ(out.result.value("truncated", true), false) << out.result.dump();
  }
  // A limit below what the file holds is kept, and says there is more.
  const tool_call_turn::Outcome cut = tool_call_turn::turn_call(
      rig, "z9", "on-request", "fs_read", Json{{"path", "/proc/self/status"}, {"max_bytes", 10}}, true);
  EXPECT_EQ(cut.result.value("bytes", 0u), 10u) << cut.result.dump();
  EXPECT_EQ(cut.result.value("truncated", false), true) << cut.result.dump();
}

// The refusal of a permission hook reaches the model as the hook's, named, never as the user's.
TEST(DispatchToolAnswers, APermissionHooksRefusalNamesTheHook) {
  DispatchRig rig;
  fs::create_directories(rig.root() / "work");
  const std::string deny =
      R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"生产目录只读"}})";
  const Json row = {{"event", "PermissionRequest"},
                    {"matcher", ""},
                    {"type", "command"},
                    {"command", hooks_test::print_script(deny)},
                    {"args", Json::array()}};
  const Json saved = DispatchRig::parse(
      rig.request(Json{{"cmd", "hooks_save"}, {"timeout_ms", 60000}, {"hooks", Json::array({row})}}.dump()));
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const tool_call_turn::Outcome out =
      tool_call_turn::turn_call(rig, "h1", "on-request", "shell", Json{{"cmd", "touch hooked"}}, true);
  EXPECT_FALSE(out.carded);
  const std::string error = out.result.value("error", "");
  EXPECT_TRUE(error.starts_with("denied: 权限钩子「printf（用户级）」拒绝了这次操作：生产目录只读")) << error;
  EXPECT_EQ(error.find("用户拒绝"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(rig.root() / "work" / "hooked"));
}

}  // namespace
}  // namespace agent::app::dispatch_tool_answers_test
