// Through the application as the host builds it: a call that asks for approval but whose arguments
// the tool would not run (a member missing, of another type, a patch that does not parse, an unknown
// language, a subcommand's arguments) is answered to the model at once with the tool's own failure
// text; no card is shown for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/tools/git/git_arguments.hpp"

namespace agent::app::dispatch_tool_prechecks_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

struct Outcome {
  bool carded = false;  // the call was put to the user
  Json events;
  Json result;  // the output of the call's tool_result
};

// One turn in session `session` whose model asks for `tool` with `input` under the approval policy
// `policy`. A card, if one is shown, is refused so that the turn ends.
Outcome turn_call(DispatchRig& rig, const std::string& session, const std::string& policy,
                  const std::string& tool, const Json& input) {
  Outcome out;
  EXPECT_EQ(DispatchRig::parse(rig.request(Json{{"cmd", "set_policy"}, {"approval", policy}}.dump()))["ok"],
            true);
  const std::string call_id = "call-" + session;
  const std::string text = "请调用工具 (" + session + ")";
  const std::string arguments = input.dump();
  rig.chat->respond(
      [text, call_id, tool,
       arguments](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
        if (request.body.find(text) == std::string::npos ||
            request.body.find("\"role\":\"tool\"") != std::string::npos)
          return std::nullopt;
        return fakes::whole_tool_call(call_id, tool, arguments);
      });
  rig.chat->script({"好了"});
  auto sent = rig.start(Json{{"cmd", "send"}, {"session_id", session}, {"text", text}}.dump());
  const auto pending = [&] { return !rig.app->approvals->pending_approvals_for_session(session).empty(); };
  const auto ready = [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  EXPECT_TRUE(DispatchRig::until([&] { return pending() || ready(); }));
  out.carded = !ready();
  if (out.carded)
    rig.request(
        Json{{"cmd", "approve"}, {"session_id", session}, {"call_id", call_id}, {"approved", false}}.dump());
  EXPECT_EQ(DispatchRig::parse(sent.get()).value("ok", false), true);
  out.events = DispatchRig::parse(rig.request(
      Json{{"cmd", "get_events"}, {"session_id", session}, {"limit", 200}}.dump()))["data"]["events"];
  for (const Json& event : out.events)
    if (event.value("kind", "") == "tool_result") out.result = event["output"];
  return out;
}

TEST(DispatchToolPrechecks, ACallTheToolWouldNotRunIsAnsweredBeforeAnyCard) {
  DispatchRig rig;
  const fs::path outside = rig.dir.path() / "outside";
  fs::create_directories(outside);
  const std::string away = (outside / "a.txt").string();
  struct Case {
    const char* name;
    const char* policy;
    const char* tool;
    Json input;
    std::string error;
  };
  const Case cases[] = {
      {"shell given command for cmd", "on-request", "shell", Json{{"command", "echo hi"}},
       "shell: 'cmd' is required"},
      {"shell given cmd as a list", "on-request", "shell", Json{{"cmd", Json::array({"echo", "hi"})}},
       "shell: 'cmd' is required"},
      {"fs_write outside without content", "on-request", "fs_write", Json{{"path", away}, {"text", "x"}},
       "fs_write: 'content' is required（缺失或不是字符串——拒绝执行，以免清空目标文件）"},
      {"fs_write to a path holding a NUL", "on-request", "fs_write",
       Json{{"path", away + std::string(1, '\0') + "b"}, {"content", "x"}},
       "fs_write: 路径中含有 NUL 字符，已拒绝"},
      {"fs_edit outside without old_string", "on-request", "fs_edit",
       Json{{"path", away}, {"old", "x"}, {"new_string", "y"}}, "fs_edit: 'old_string' 不能为空"},
      {"fs_edit outside replacing a text by itself", "on-request", "fs_edit",
       Json{{"path", away}, {"old_string", "x"}, {"new_string", "x"}},
       "fs_edit: old_string 与 new_string 相同"},
      {"fs_remove given file for path", "unless-trusted", "fs_remove", Json{{"file", "a.txt"}},
       "fs_remove: 'path' is required"},
      {"apply_patch given diff for patch", "on-request", "apply_patch", Json{{"diff", "*** Begin Patch"}},
       "apply_patch: 'patch' is required"},
      {"apply_patch of a text that is no patch", "on-request", "apply_patch", Json{{"patch", "改一下 a.txt"}},
       "apply_patch: 补丁为空或格式不可识别"},
      {"git commit with a number among its arguments", "on-request", "git",
       Json{{"subcommand", "commit"}, {"args", Json::array({"-m", 5})}},
       "git: 'args' 含非字符串项，已拒绝执行（请全部传字符串）"},
      {"git of an unknown subcommand", "unless-trusted", "git", Json{{"subcommand", "frobnicate"}},
       *git_subcommand_refusal("frobnicate")},
      {"run_tests given cmd for command, no framework", "on-request", "run_tests", Json{{"cmd", "pytest"}},
       "run_tests: 未识别测试框架（无 Cargo.toml/package.json/pyproject/go.mod/tests）；可用 command "
       "显式指定"},
      {"code_run given lang for language", "on-request", "code_run", Json{{"lang", "python"}, {"code", "1"}},
       "code_run: 'language' is required（node | python）"},
      {"code_run in an unknown language", "on-request", "code_run", Json{{"language", "ruby"}, {"code", "1"}},
       "code_run: 不支持的语言 'ruby'（可选 node | python）"},
      {"code_run of blank code", "on-request", "code_run", Json{{"language", "python"}, {"code", "  "}},
       "code_run: code 不能为空"},
      {"xlsx_write outside with sheets not a list", "on-request", "xlsx_write",
       Json{{"path", (outside / "a.xlsx").string()}, {"sheets", Json::object()}},
       "xlsx_write: sheets 应为数组"},
      {"pptx_write outside without slides", "on-request", "pptx_write",
       Json{{"path", (outside / "a.pptx").string()}, {"pages", Json::array()}},
       "pptx_write: 'slides' is required"},
      {"browser_screenshot outside without url", "on-request", "browser_screenshot",
       Json{{"address", "http://example.com/"}, {"path", (outside / "a.png").string()}},
       "browser_screenshot: 'url' 必填"},
      {"browser_do given address for url", "unless-trusted", "browser_do",
       Json{{"address", "http://example.com/"}, {"actions", Json::array()}}, "browser_do: 'url' 必填"},
      {"chart saved outside without series", "on-request", "chart",
       Json{{"labels", Json::array({"a"})},
            {"data", Json::array({1})},
            {"save_as", (outside / "c.svg").string()}},
       "chart: labels 与 series 不能为空"},
      {"save_skill given text for body", "on-request", "save_skill",
       Json{{"action", "create"}, {"name", "demo"}, {"text", "正文"}}, "save_skill: 缺 body 参数"},
      {"computer_use without goal", "unless-trusted", "computer_use", Json{{"url", "http://example.com/"}},
       "computer_use: 'goal' 必填"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_call(rig, "p" + std::to_string(++n), c.policy, c.tool, c.input);
    EXPECT_FALSE(out.carded) << "the call was put to the user";
    EXPECT_EQ(out.result, Json({{"error", c.error}})) << out.events.dump();
    for (const Json& event : out.events)
      EXPECT_NE(event.value("kind", ""), "approval_requested") << event.dump();
    EXPECT_FALSE(fs::exists(away));
  }
}

// A call the tool can run is still put to the user: the checks refuse only what the tool would.
TEST(DispatchToolPrechecks, ACallTheToolCanRunIsStillPutToTheUser) {
  DispatchRig rig;
  const Outcome out = turn_call(rig, "q1", "on-request", "shell", Json{{"cmd", "echo hi"}});
  EXPECT_TRUE(out.carded);
  bool asked = false;
  for (const Json& event : out.events)
    if (event.value("kind", "") == "approval_requested") asked = event.value("summary", "") == "echo hi";
  EXPECT_TRUE(asked) << out.events.dump();
}

}  // namespace
}  // namespace agent::app::dispatch_tool_prechecks_test
