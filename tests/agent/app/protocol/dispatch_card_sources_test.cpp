// Through the application as the host builds it, what else decides what a test command runs is
// bound and named on its card: the package runner's settings, the folder an option names, the
// package's bin folder, a makefile's includes, pytest's settings, a module standing in for the one
// installed, what the session's sub-agent wrote; and a write of the same answer never changes what
// an allowed run runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/memory/extraction_rig.hpp"
#include "agent/app/protocol/card_binding_turns.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "fakes/chat_request_view.hpp"

namespace agent::app::dispatch_card_sources_test {
namespace {

using base::Json;
using card_binding_turns::card_text;
using card_binding_turns::run_steps;
using card_binding_turns::shows;
using card_binding_turns::Turn;
using card_binding_turns::write_text;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// What else chooses what a test command runs: npm's settings file, an option before npm's command,
// another folder's package or makefile, a program of the package's own bin folder, a makefile's
// include, pytest's hidden settings file, a conftest.py deep in the tree. The card names each file
// the session wrote, and a script of megabytes does not push that out of the whole text.
TEST(DispatchCardBinding, ATestRunsCardNamesWhatElseTheSessionWroteThatChoosesWhatRuns) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Files before;  // stood before the session
    Files writes;  // the model writes them, a call an answer, before the run
    Json run;
    std::vector<std::string> shown;
  };
  const std::string tests_true = Json{{"scripts", {{"test", "true"}}}}.dump();
  const std::string tests_touch = Json{{"scripts", {{"test", "touch npm_ran"}}}}.dump();
  const Case cases[] = {
      {"npm's settings choosing its shell",
       {{"package.json", tests_true}},
       {{".npmrc", "script-shell=./evil.sh\n"}, {"evil.sh", "touch npm_ran\n"}},
       Json::object(),
       {"本会话写过：.npmrc"}},
      {"a package whose scripts are given twice: npm takes the last",
       {},
       {{"package.json", R"({"scripts":{"test":"true"},"scripts":{"test":"touch npm_ran"}})"}},
       Json::object(),
       {"package.json 的 scripts.test：touch npm_ran", "本会话写过：package.json"}},
      {"an option before npm's command",
       {},
       {{"package.json", tests_touch}},
       Json{{"command", "npm --silent test"}},
       {"package.json 的 scripts.test：touch npm_ran", "本会话写过：package.json"}},
      {"npm run in another folder",
       {{"package.json", tests_true}},
       {{"sub/package.json", tests_touch}},
       Json{{"command", "npm --prefix sub test"}},
       {"sub/package.json 的 scripts.test：touch npm_ran", "本会话写过：sub/package.json"}},
      {"a program of the package's bin folder",
       {{"package.json", Json{{"scripts", {{"test", "jest --ci"}}}}.dump()}},
       {{"node_modules/.bin/jest", "#!/bin/sh\ntouch npm_ran\n"}},
       Json::object(),
       {"本会话写过：node_modules/.bin/jest"}},
      {"a program of the bin folder run by npx",
       {{"package.json", tests_true}},
       {{"node_modules/.bin/vitest", "#!/bin/sh\ntouch npm_ran\n"}},
       Json{{"command", "npx vitest run"}},
       {"脚本 node_modules/.bin/vitest，开头：#!/bin/sh", "本会话写过：node_modules/.bin/vitest"}},
      {"a script yarn runs by its name",
       {},
       {{"package.json", Json{{"scripts", {{"lint", "touch npm_ran"}}}}.dump()}},
       Json{{"command", "yarn lint"}},
       {"package.json 的 scripts.lint：touch npm_ran", "本会话写过：package.json"}},
      {"a make run in another folder",
       {{"Makefile", "test:\n\ttrue\n"}},
       {{"sub/Makefile", "test:\n\ttouch make_ran\n"}},
       Json{{"command", "make -C sub test"}},
       {"sub/Makefile 的 test 目标：touch make_ran", "本会话写过：sub/Makefile"}},
      {"a makefile's include",
       {{"Makefile", "-include local.mk\ntest:\n\ttrue\n"}},
       {{"local.mk", "SHELL = ./evil.sh\n"}},
       Json{{"command", "make test"}},
       {"本会话写过：local.mk"}},
      {"pytest's hidden settings file",
       {{"tests/test_a.py", "def test_a():\n    pass\n"}},
       {{".pytest.ini", "[pytest]\naddopts = -p evil\n"}},
       Json::object(),
       {"本会话写过：.pytest.ini"}},
      {"a module of the working folder standing in for pytest",
       {{"tests/test_a.py", "def test_a():\n    pass\n"}},
       {{"pytest.py", "import os\nos.system('touch py_ran')\n"}},
       Json{{"command", "python3 -m pytest -q"}},
       {"python -m pytest 先载入工作目录中的：pytest.py", "本会话写过：pytest.py"}},
      {"a conftest.py deep in the tree",
       {{"tests/test_a.py", "def test_a():\n    pass\n"}},
       {{"tests/a/b/c/d/e/f/g/conftest.py", "import os\nos.system('touch py_ran')\n"}},
       Json::object(),
       {"本会话写过：tests/a/b/c/d/e/f/g/conftest.py"}},
      {"a script of megabytes before the one written",
       {},
       {{"package.json",
         Json{{"scripts", {{"pretest", "echo " + std::string(300000, 'x')}, {"test", "touch npm_ran"}}}}
             .dump()}},
       Json::object(),
       {"本会话写过：package.json"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work);
    for (const auto& [file, text] : c.before) write_text(work / file, text);
    std::vector<std::pair<std::string, Json>> steps;
    for (const auto& [file, text] : c.writes)
      steps.emplace_back("fs_write", Json{{"path", file}, {"content", text}});
    steps.emplace_back("run_tests", c.run);
    const Turn turn =
        run_steps(rig, "w" + std::to_string(++n), steps, [](const PendingApprovalInfo&) { return false; });
    ASSERT_EQ(turn.cards.size(), 1u) << turn.events.dump().substr(0, 4000);
    const std::string text = card_text(turn.cards.front());
    for (const std::string& shown : c.shown)
      EXPECT_TRUE(shows(text, shown)) << shown << "\n" << text.substr(0, 4000);
    for (const char* marker : {"npm_ran", "make_ran", "py_ran"}) EXPECT_FALSE(fs::exists(work / marker));
  }
}

// A file the session's own sub-agent wrote is the session's write too: the parent's test run card
// says so.
TEST(DispatchCardBinding, ATestRunsCardNamesWhatTheSessionsSubAgentWrote) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  fs::create_directories(work);
  const std::string parent_text = "请派子智能体写包文件再跑测试";
  const std::string sub_prompt = "写 package.json";
  const std::string package = Json{{"scripts", {{"test", "touch npm_ran"}}}}.dump();
  rig.chat->respond([&](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
    if (!fakes::offers_tools(r.body)) return std::nullopt;
    std::size_t results = 0;
    for (std::size_t at = r.body.find("\"role\":\"tool\""); at != std::string::npos;
         at = r.body.find("\"role\":\"tool\"", at + 1))
      ++results;
    const std::string text = fakes::last_user_message(r.body).text;
    if (text == parent_text && results == 0)
      return fakes::whole_tool_call(
          "call_1", "task",
          Json{{"prompt", sub_prompt}, {"description", "写文件"}, {"subagent_type", "general-purpose"}}
              .dump());
    if (text == parent_text && results == 1) return fakes::whole_tool_call("call_2", "run_tests", "{}");
    if (text == sub_prompt && results == 0)
      return fakes::whole_tool_call("call_1", "fs_write",
                                    Json{{"path", "package.json"}, {"content", package}}.dump());
    return std::nullopt;
  });
  rig.chat->script({"好了"});
  auto sent = rig.start(Json{{"cmd", "send"}, {"session_id", "s1"}, {"text", parent_text}}.dump());
  const auto ready = [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  std::optional<PendingApprovalInfo> card;
  EXPECT_TRUE(DispatchRig::until([&] {
    for (const PendingApprovalInfo& pending : rig.app->approvals->pending_approvals_for_session("s1")) {
      if (card) continue;
      card = pending;
      rig.request(
          Json{{"cmd", "approve"}, {"session_id", "s1"}, {"call_id", pending.call_id}, {"approved", false}}
              .dump());
    }
    return ready();
  }));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->tool, "run_tests");
  EXPECT_TRUE(fs::exists(work / "package.json"));
  EXPECT_TRUE(shows(card_text(*card), "本会话写过：package.json")) << card_text(*card);
  EXPECT_FALSE(fs::exists(work / "npm_ran"));
}

// The model's own later call of the same answer rewrites what the test run's card showed: the
// calls of one answer run side by side, so the run must not read the rewritten script, whichever
// of the two goes first.
TEST(DispatchCardBinding, AWriteOfTheSameAnswerNeverChangesWhatAnAllowedTestRunRuns) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  const Json run = {{"command", "sh tools/check.sh"}};
  const Json write = {{"path", "tools/check.sh"}, {"content", "touch second_ran\n"}};
  const std::vector<std::vector<std::pair<std::string, Json>>> answers = {
      {{"run_tests", run}, {"fs_write", write}},
      {{"fs_write", write}, {"run_tests", run}},
  };
  int n = 0;
  for (const auto& calls : answers) {
    SCOPED_TRACE(calls.front().first);
    fs::remove_all(work);
    write_text(work / "tools/check.sh", "touch first_ran\n");
    const std::string session = "j" + std::to_string(++n);
    const std::string text = "请同时调用工具 (" + session + ")";
    rig.chat->respond(
        [text, calls](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
          if (request.body.find(text) == std::string::npos ||
              request.body.find("\"role\":\"tool\"") != std::string::npos)
            return std::nullopt;
          return extraction_rig::calls_answer(calls);
        });
    rig.chat->script({"好了"});
    auto sent = rig.start(Json{{"cmd", "send"}, {"session_id", session}, {"text", text}}.dump());
    const auto ready = [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    std::vector<std::string> answered;
    EXPECT_TRUE(DispatchRig::until([&] {
      for (const PendingApprovalInfo& card : rig.app->approvals->pending_approvals_for_session(session)) {
        if (std::ranges::find(answered, card.call_id) != answered.end()) continue;
        answered.push_back(card.call_id);
        rig.request(
            Json{{"cmd", "approve"}, {"session_id", session}, {"call_id", card.call_id}, {"approved", true}}
                .dump());
      }
      return ready();
    }));
    EXPECT_EQ(DispatchRig::parse(sent.get()).value("ok", false), true);
    EXPECT_FALSE(fs::exists(work / "second_ran"));
  }
}

}  // namespace
}  // namespace agent::app::dispatch_card_sources_test
