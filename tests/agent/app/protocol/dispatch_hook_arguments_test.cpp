// A hook row saved from the hooks view runs as the row shows it: a command row's arguments reach
// its command as written (never read by the shell), so a PreToolUse hook made of a program and its
// arguments refuses the call before any card, whichever type the row has, and the refusal names
// the hook in Chinese.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/tool_call_turn.hpp"

namespace agent::app::dispatch_hook_arguments_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
using tool_call_turn::Outcome;
using tool_call_turn::turn_call;

// The hook's reason holds what a shell would read (a variable, quotes, a command's end): it comes
// back byte for byte only when no shell read it.
const std::string kReason = "别动 $HOME 的 '文件'; exit 0";

std::string deny_output() {
  return Json{{"hookSpecificOutput", {{"permissionDecision", "deny"}, {"permissionDecisionReason", kReason}}}}
      .dump();
}

struct Case {
  const char* name;
  const char* type;
  const char* command;
  std::vector<std::string> args;
  const char* hook;  // as the refusal names it
};

TEST(DispatchHookArguments, AHookRowRunsItsArgumentsAsShownAndItsRefusalNamesIt) {
  DispatchRig rig;
  std::string quoted;
  for (const char ch : deny_output()) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  const std::string script = "printf '%s' '" + quoted + "'";
  const Case cases[] = {
      {"command row, program and its argument",
       "command",
       "printf",
       {"%s", deny_output()},
       "printf（用户级）"},
      {"command row, a shell and its script", "command", "sh", {"-c", script}, "sh（用户级）"},
      {"process row, program and its argument",
       "process",
       "printf",
       {"%s", deny_output()},
       "printf（用户级）"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json row = {{"event", "PreToolUse"}, {"matcher", "shell"}, {"type", c.type},
                      {"command", c.command},  {"args", c.args},     {"timeoutMs", 20000}};
    const Json saved = rig.data(Json{{"cmd", "hooks_save"}, {"hooks", Json::array({row})}}.dump());
    ASSERT_TRUE(saved.is_object()) << saved;
    // The saved row reads back as it runs: its command and its arguments.
    const Json listed = rig.data(R"({"cmd":"hooks_get"})")["hooks"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["command"], c.command);
    EXPECT_EQ(listed[0]["args"], Json(c.args));

    const Outcome out =
        turn_call(rig, "h" + std::to_string(++n), "on-request", "shell", Json{{"command", "echo 跑了"}});
    EXPECT_FALSE(out.carded) << "the hook let the call reach a card";
    ASSERT_TRUE(out.result.is_object() && out.result["error"].is_string()) << out.events.dump();
    const std::string error = out.result["error"];
    EXPECT_TRUE(
        error.starts_with("denied: 权限钩子「" + std::string(c.hook) + "」拒绝了这次操作：" + kReason + "；"))
        << error;
    bool refused = false;
    for (const Json& event : out.events)
      refused =
          refused || (event.value("kind", "") == "guard_decision" && event.value("decision", "") == "deny");
    EXPECT_TRUE(refused) << "the user's row is not marked refused: " << out.events.dump();
  }
}

}  // namespace
}  // namespace agent::app::dispatch_hook_arguments_test
