// Through the application as the host builds it: a call that asks for approval but whose arguments
// the tool would not run (a member missing, of another type, a patch that does not parse, an unknown
// language, a subcommand's arguments) is answered to the model at once with the tool's own failure
// text; no card is shown for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/tool_call_turn.hpp"
#include "agent/tools/git/git_arguments.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_tool_prechecks_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

using tool_call_turn::Outcome;
using tool_call_turn::turn_call;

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
    bool prefix = false;  // the error begins with `error` (what follows names the rig's own profiles)
  };
  const Json leader = Json{{"name", "甲"}, {"title", "主理人"}, {"prompt", "章程"}};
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
      {"http_upload given path for url_path", "on-request", "http_upload",
       Json{{"server", "crm"}, {"path", "/upload"}, {"file", away}, {"name", "a.txt"}},
       "http_upload: 'url_path' is required"},
      {"http_upload of a relative file", "on-request", "http_upload",
       Json{{"server", "crm"}, {"url_path", "/upload"}, {"file", "notes/a.txt"}, {"name", "a.txt"}},
       "http_upload: file 须为本地文件的绝对路径，收到 notes/a.txt"},
      {"http_upload to a connector that is not configured", "on-request", "http_upload",
       Json{{"server", "no-such-crm"}, {"url_path", "/upload"}, {"file", away}, {"name", "a.txt"}},
       "http_upload: 连接器 no-such-crm 不存在（先在设置页配置并连接）"},
      {"save_expert given text for prompt", "unless-trusted", "save_expert",
       Json{{"action", "create"}, {"id", "demo"}, {"name", "演示"}, {"description", "d"}, {"text", "人设"}},
       "专家档案未保存：bad request: 人设提示词不能为空"},
      {"save_expert update of an expert not stored", "unless-trusted", "save_expert",
       Json{{"action", "update"}, {"id", "no-such-expert"}, {"name", "演示"}, {"prompt", "人设"}},
       "专家「no-such-expert」不存在；新建用 action=create"},
      {"save_team given member for members", "unless-trusted", "save_team",
       Json{{"action", "create"},
            {"id", "crew"},
            {"name", "团"},
            {"leader", leader},
            {"member", Json::array({Json{{"mode", "inline"}, {"name", "乙"}, {"prompt", "p"}}})}},
       "团队档案未保存：bad request: 至少一名成员"},
      {"save_team with a member without mode", "unless-trusted", "save_team",
       Json{{"action", "create"},
            {"id", "crew"},
            {"name", "团"},
            {"leader", leader},
            {"members", Json::array({Json{{"name", "乙"}, {"prompt", "p"}}})}},
       "1 个成员写法无效：mode 必填，inline 要 name/title/prompt，expert 要 expert，agent 要 agent"},
      {"save_team update of a team not stored", "unless-trusted", "save_team",
       Json{{"action", "update"}, {"id", "no-such-team"}, {"name", "团"}},
       "团队「no-such-team」不存在；新建用 action=create"},
      {"task given task for prompt", "unless-trusted", "task", Json{{"task", "调研一下"}},
       "task: 'prompt' is required"},
      {"task of an unknown sub-agent type", "unless-trusted", "task",
       Json{{"prompt", "调研一下"}, {"subagent_type", "researcher"}},
       "task: 未知子智能体类型 'researcher'。可用：", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_call(rig, "p" + std::to_string(++n), c.policy, c.tool, c.input);
    EXPECT_FALSE(out.carded) << "the call was put to the user";
    if (c.prefix) {
      const Json* error =
          out.result.is_object() && out.result.contains("error") ? &out.result["error"] : nullptr;
      EXPECT_TRUE(error != nullptr && error->is_string() && error->get<std::string>().starts_with(c.error))
          << out.events.dump();
    } else {
      EXPECT_EQ(out.result, Json({{"error", c.error}})) << out.events.dump();
    }
    for (const Json& event : out.events)
      EXPECT_NE(event.value("kind", ""), "approval_requested") << event.dump();
    EXPECT_FALSE(fs::exists(away));
  }
}

// A call the tool can run is still put to the user: the checks refuse only what the tool would.
TEST(DispatchToolPrechecks, ACallTheToolCanRunIsStillPutToTheUser) {
  DispatchRig rig;
  struct Case {
    const char* policy;
    const char* tool;
    Json input;
    const char* summary;
  };
  // A task call without a type takes the default profile: the check before the card must not refuse it.
  const Case cases[] = {
      {"on-request", "shell", Json{{"cmd", "echo hi"}}, "echo hi"},
      {"unless-trusted", "task", Json{{"prompt", "调研一下"}}, "调研一下"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const Outcome out = turn_call(rig, "q" + std::to_string(++n), c.policy, c.tool, c.input);
    EXPECT_TRUE(out.carded);
    bool asked = false;
    for (const Json& event : out.events)
      if (event.value("kind", "") == "approval_requested") asked = event.value("summary", "") == c.summary;
    EXPECT_TRUE(asked) << out.events.dump();
  }
}

// A path holding a NUL is refused by every writer, whether the call is put to the user or not: the
// guards judge the whole text, while the system would stop at the NUL and write where it points.
// A save_skill call with an unknown action or a name the skill root refuses is answered before
// its card too, and so are arguments that are no object at all.
TEST(DispatchToolPrechecks, OddArgumentsTheToolWouldRefuseAreAnsweredBeforeAnyCard) {
  DispatchRig rig;
  const fs::path outside = rig.dir.path() / "outside";
  fs::create_directories(outside);
  test_support::write_file(outside / "v.png", "kept");
  // Read as text, the path comes back into the workspace; cut at its NUL, it names a file outside.
  const auto cut = [&](const char* name, const char* inside) {
    return (outside / name).string() + std::string(1, '\0') + "/../../agent/work/" + inside;
  };
  struct Case {
    const char* name;
    const char* tool;
    Json input;
    std::string error;
    const char* victim;  // the file outside that must not appear, if any
  };
  const Case cases[] = {
      {"xlsx_write into a path cut by a NUL", "xlsx_write",
       Json{{"path", cut("v.xlsx", "ok.xlsx")},
            {"sheets", Json::array({Json{{"name", "S"}, {"rows", Json::array({Json::array({1})})}}})}},
       "xlsx_write: 路径中含有 NUL 字符，已拒绝", "v.xlsx"},
      {"pptx_write into a path cut by a NUL", "pptx_write",
       Json{{"path", cut("v.pptx", "ok.pptx")},
            {"slides", Json::array({Json{{"title", "T"}, {"bullets", Json::array({"a"})}}})}},
       "pptx_write: 路径中含有 NUL 字符，已拒绝", "v.pptx"},
      {"browser_screenshot into a path cut by a NUL", "browser_screenshot",
       Json{{"url", "http://127.0.0.1:9/"}, {"path", cut("v.png", "ok.png")}},
       "browser_screenshot: 路径中含有 NUL 字符，已拒绝", nullptr},  // v.png is checked below
      {"apply_patch whose second file is named with a NUL", "apply_patch",
       Json{{"patch", "*** Begin Patch\n*** Add File: first.txt\n+x\n*** Add File: b" + std::string(1, '\0') +
                          "c.txt\n+y\n*** End Patch"}},
       "apply_patch: 路径中含有 NUL 字符，已拒绝", nullptr},
      {"apply_patch out of the workspace to a path cut by a NUL", "apply_patch",
       Json{{"patch", "*** Begin Patch\n*** Add File: ../../outside/p" + std::string(1, '\0') +
                          ".txt\n+y\n*** End Patch"}},
       "apply_patch: 路径中含有 NUL 字符，已拒绝", nullptr},
      {"save_skill of an unknown action", "save_skill",
       Json{{"action", "delete"}, {"name", "demo"}, {"body", "正文"}},
       "save_skill: 未知 action「delete」：只支持 create / update", nullptr},
      {"save_skill given its action as a number", "save_skill",
       Json{{"action", 1}, {"name", "demo"}, {"body", "正文"}},
       "save_skill: 未知 action「」：只支持 create / update", nullptr},
      {"save_skill under a name with capitals and a space", "save_skill",
       Json{{"action", "create"}, {"name", "My Skill"}, {"body", "正文"}},
       "save_skill: 名称不合规：仅小写字母/数字/_/-，≤64", nullptr},
      {"shell given its arguments as one text", "shell", Json("echo hi"), "shell: 'cmd' is required",
       nullptr},
      {"fs_write given a list for its arguments", "fs_write", Json::array({"a.txt", "x"}),
       "fs_write: 'path' is required", nullptr},
      {"code_run given null for its arguments", "code_run", Json(nullptr),
       "code_run: 'language' is required（node | python）", nullptr},
      {"save_skill under a name climbing out", "save_skill",
       Json{{"action", "create"}, {"name", "../evil"}, {"body", "正文"}},
       "save_skill: 名称不合规：仅小写字母/数字/_/-，≤64", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_call(rig, "n" + std::to_string(++n), "on-request", c.tool, c.input);
    EXPECT_FALSE(out.carded) << "the call was put to the user";
    EXPECT_EQ(out.result, Json({{"error", c.error}})) << out.events.dump();
    if (c.victim) {
      EXPECT_FALSE(fs::exists(outside / c.victim));
    }
  }
  // No operation of a patch that could not be applied whole landed.
  EXPECT_FALSE(fs::exists(rig.root() / "work" / "first.txt"));
  // Only the file a screenshot would have replaced stands outside, as it was.
  EXPECT_EQ(test_support::read_file(outside / "v.png"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// What a careless model may send that the tool would still run is put to the user as it is: blank
// and huge commands, members of other types the tool reads as absent, extra members, paths out of
// the workspace through ".." or a link, names in other scripts, an empty file content.
TEST(DispatchToolPrechecks, OddArgumentsTheToolWouldRunAreStillPutToTheUser) {
  DispatchRig rig;
  const fs::path outside = rig.dir.path() / "outside";
  fs::create_directories(outside);
  const fs::path work = rig.root() / "work";
  fs::create_directories(work);
  fs::create_symlink(outside, work / "out-link");
  struct Case {
    const char* name;
    const char* policy;
    const char* tool;
    Json input;
  };
  const Case cases[] = {
      {"shell of a blank command", "on-request", "shell", Json{{"cmd", "   "}}},
      {"shell of a huge command", "on-request", "shell", Json{{"cmd", "echo " + std::string(200000, 'x')}}},
      {"shell with a timeout given as text", "on-request", "shell",
       Json{{"cmd", "echo 你好"}, {"timeout_ms", "5000"}, {"extra", Json{{"a", nullptr}}}}},
      {"fs_write of empty content out of the workspace through ..", "on-request", "fs_write",
       Json{{"path", "../../outside/空.txt"}, {"content", ""}}},
      {"fs_write through a link out of the workspace", "on-request", "fs_write",
       Json{{"path", "out-link/a.txt"}, {"content", "x"}}},
      {"fs_edit without new_string, out of the workspace", "on-request", "fs_edit",
       Json{{"path", (outside / "ä.txt").string()}, {"old_string", "x"}}},
      {"fs_remove of a file that is not there", "unless-trusted", "fs_remove", Json{{"path", "无.txt"}}},
      {"apply_patch adding a file", "on-request", "apply_patch",
       Json{{"patch", "*** Begin Patch\n*** Add File: ../../outside/p.txt\n+x\n*** End Patch"}}},
      {"run_tests of an empty command", "on-request", "run_tests", Json{{"command", ""}}},
      {"code_run in a language written with capitals and blanks", "on-request", "code_run",
       Json{{"language", " Python "}, {"code", "1"}, {"reset", "yes"}}},
      {"save_skill with a body of blanks", "on-request", "save_skill",
       Json{{"action", "create"}, {"name", "demo_1"}, {"body", " "}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_call(rig, "r" + std::to_string(++n), c.policy, c.tool, c.input);
    EXPECT_TRUE(out.carded) << out.events.dump();
    bool asked = false;
    for (const Json& event : out.events) asked = asked || event.value("kind", "") == "approval_requested";
    EXPECT_TRUE(asked) << out.events.dump();
  }
  // A card refused leaves nothing behind: the checks before it wrote nothing.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(outside, ec));
  EXPECT_FALSE(fs::exists(rig.root() / "skills" / "demo_1"));
}

// A member the tool reads as absent (of a type it does not take) is not shown on the card as if it
// would be used: the card shows the arguments as the call will use them, and what it fills in.
TEST(DispatchToolPrechecks, TheCardShowsTheArgumentsAsTheCallWillUseThem) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  fs::create_directories(work);
  test_support::write_file(work / "Cargo.toml", "[package]\n");
  const fs::path outside = rig.dir.path() / "outside";
  fs::create_directories(outside);
  const std::string away = (outside / "a.txt").string();
  const std::string shot = (outside / "s.png").string();
  struct Case {
    const char* name;
    const char* policy;
    const char* tool;
    Json input;
    std::string summary;      // what the card shows
    const char* passed_over;  // the value the call does not use, shown nowhere on the card
  };
  const Case cases[] = {
      {"run_tests given a number for command", "on-request", "run_tests", Json{{"command", 123}},
       "cargo test", "123"},
      {"run_tests given null for command", "on-request", "run_tests", Json{{"command", nullptr}},
       "cargo test", "null"},
      {"run_tests given a list for its arguments", "on-request", "run_tests", Json::array({"make check"}),
       "cargo test", "make check"},
      {"run_tests with a timeout given as text", "on-request", "run_tests",
       Json{{"command", "echo check"}, {"timeout_ms", "5000"}}, "echo check", "5000"},
      {"shell with a timeout given as a fraction", "on-request", "shell",
       Json{{"cmd", "echo 你好"}, {"timeout_ms", 2.5}}, "echo 你好", "2.5"},
      {"git init given its arguments as one text", "on-request", "git",
       Json{{"subcommand", "init"}, {"args", "elsewhere"}}, "git init", "elsewhere"},
      // git and fs_write read as they run, not as their arguments' JSON (nothing passed over).
      {"git commit with a message", "on-request", "git",
       Json{{"subcommand", "commit"}, {"args", Json::array({"-m", "修复 登录"})}},
       "git commit -m \"修复 登录\"", "timeout_ms"},
      {"fs_write of a file outside", "on-request", "fs_write", Json{{"path", away}, {"content", "你好\n"}},
       "写入 " + away + "（7 字节）", "timeout_ms"},
      {"fs_edit given a number for new_string and a text for replace_all", "on-request", "fs_edit",
       Json{{"path", away}, {"old_string", "x"}, {"new_string", 5}, {"replace_all", "true"}},
       Json{{"path", away}, {"old_string", "x"}, {"new_string", ""}}.dump(), "true"},
      {"code_run with a timeout given as text and reset as a word", "on-request", "code_run",
       Json{{"language", "python"}, {"code", "1+1"}, {"timeout_ms", "100"}, {"reset", "yes"}},
       Json{{"language", "python"}, {"code", "1+1"}}.dump(), "yes"},
      {"browser_do with actions given as one text", "unless-trusted", "browser_do",
       Json{{"url", "http://127.0.0.1:9/"}, {"actions", "click #go"}, {"max_chars", -1}},
       "http://127.0.0.1:9/", "#go"},
      {"browser_screenshot with a width given as text", "on-request", "browser_screenshot",
       Json{{"url", "http://127.0.0.1:9/"}, {"path", shot}, {"width", "wide"}, {"wait_ms", 1.5}},
       Json{{"url", "http://127.0.0.1:9/"}, {"path", shot}}.dump(), "wide"},
      {"computer_use with max_steps given as text", "unless-trusted", "computer_use",
       Json{{"url", "http://127.0.0.1:9/"}, {"goal", "看一眼"}, {"max_steps", "many"}},
       Json{{"url", "http://127.0.0.1:9/"}, {"goal", "看一眼"}}.dump(), "many"},
      {"chart saved outside with a title given as a list", "on-request", "chart",
       Json{{"labels", Json::array({"a"})},
            {"series", Json::array({Json{{"values", Json::array({1})}}})},
            {"title", Json::array({"标题"})},
            {"save_as", (outside / "c.svg").string()}},
       Json{{"labels", Json::array({"a"})},
            {"series", Json::array({Json{{"values", Json::array({1})}}})},
            {"save_as", (outside / "c.svg").string()}}
           .dump(),
       "标题"},
      {"save_skill with a description given as a number", "on-request", "save_skill",
       Json{{"action", "create"}, {"name", "demo_2"}, {"description", 4711}, {"body", "正文"}},
       Json{{"action", "create"}, {"name", "demo_2"}, {"body", "正文"}}.dump(), "4711"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = turn_call(rig, "s" + std::to_string(++n), c.policy, c.tool, c.input);
    EXPECT_TRUE(out.carded) << out.events.dump();
    std::optional<Json> asked;
    for (const Json& event : out.events)
      if (event.value("kind", "") == "approval_requested") asked = event;
    if (!asked) {
      ADD_FAILURE() << "no card: " << out.events.dump();
      continue;
    }
    EXPECT_EQ(asked->value("summary", ""), c.summary) << asked->dump();
    EXPECT_EQ(asked->value("reason", "").find(c.passed_over), std::string::npos) << asked->dump();
  }
  // Refused cards ran nothing: no repository, no file outside, no skill was made.
  EXPECT_FALSE(fs::exists(work / ".git"));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(outside, ec));
  EXPECT_FALSE(fs::exists(rig.root() / "skills" / "demo_2"));
}

}  // namespace
}  // namespace agent::app::dispatch_tool_prechecks_test
