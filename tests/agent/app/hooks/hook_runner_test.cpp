// The hook process runner: the answer read from standard output, the payload on standard input, the
// reduced environment, start failures, the time limit that ends the hook's whole process group even
// when it never reads its input, and the output cap.

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agent/app/hooks/hook_runner.hpp"
#include "agent/app/hooks/hooks_rig.hpp"
#include "support/log_capture.hpp"

namespace agent::app {
namespace {

using namespace std::chrono_literals;
using hooks_test::print_script;
using hooks_test::run;
using hooks_test::shell_hook;

HookOutput run_hook(const HookSpec& hook, base::Json payload = base::Json::object(),
                    std::chrono::milliseconds limit = 20s) {
  return run(run_hook_process(limit, hook, std::move(payload)));
}

TEST(HookOutput, ParsedFromTheSpecificObjectOnly) {
  struct Case {
    std::string text;
    HookOutput want;
  };
  HookOutput allow;
  allow.structured = true;
  allow.decision = HookDecision::Allow;
  HookOutput spaced_context;
  spaced_context.structured = true;
  spaced_context.additional_context = " note\n";
  HookOutput deny_reason;
  deny_reason.structured = true;
  deny_reason.decision = HookDecision::Deny;
  deny_reason.decision_reason = "";
  HookOutput other;
  other.structured = true;
  other.decision = HookDecision::Other;
  HookOutput bare;
  bare.structured = true;
  const Case cases[] = {
      {"", {}},
      {"plain text", {}},
      {R"({"decision":"block"})", {}},
      {R"(["hookSpecificOutput"])", {}},
      {R"({"hookSpecificOutput":"deny"})", {}},
      {"  \n{\"hookSpecificOutput\": {\"permissionDecision\": \"approve\"}}\n ", allow},
      {R"({"hookSpecificOutput":{"additionalContext":" note\n"}})", spaced_context},
      {R"({"hookSpecificOutput":{"additionalContext":"   "}})", bare},
      {R"({"hookSpecificOutput":{"permissionDecision":"block","permissionDecisionReason":""}})", deny_reason},
      {R"({"hookSpecificOutput":{"permissionDecision":"Deny"}})", other},
      {R"({"hookSpecificOutput":{"permissionDecision":1,"permissionDecisionReason":2}})", bare},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_hook_output(c.text), c.want) << c.text;
}

TEST(HookRunner, ReadsTheAnswerWhateverTheExitStatus) {
  const HookOutput out =
      run_hook(shell_hook(print_script(R"({"hookSpecificOutput":{"permissionDecision":"block"}})", 1)));
  EXPECT_EQ(out.decision, HookDecision::Deny);
  EXPECT_FALSE(out.decision_reason);
  EXPECT_TRUE(out.structured);
  // A limit past what the clock can name means none.
  const HookOutput unlimited =
      run_hook(shell_hook(print_script(R"({"hookSpecificOutput":{"permissionDecision":"allow"}})")),
               base::Json::object(), hook_timeout_from_ms(UINT64_MAX));
  EXPECT_EQ(unlimited.decision, HookDecision::Allow);
  // Nothing, plain text and bytes that are not UTF-8 all give the empty output.
  for (const char* script :
       {"true", "echo hello", R"(printf '{"hookSpecificOutput":{"additionalContext":"\377"}}')"})
    EXPECT_EQ(run_hook(shell_hook(script)), HookOutput{}) << script;
}

TEST(HookRunner, PayloadArrivesAsOneCompactLine) {
  test_support::TempDir dir;
  HookSpec hook = shell_hook("cat > \"$OUT\"");
  hook.env = {{"OUT", (dir / "payload").string()}};
  base::Json payload = base::Json::object();
  payload["hook_event_name"] = "Stop";
  payload["stop_reason"] = "completed";
  payload["text"] = "中文 \"q\"";
  EXPECT_EQ(run_hook(hook, payload), HookOutput{});
  EXPECT_EQ(hooks_test::read_file(dir / "payload"),
            R"({"hook_event_name":"Stop","stop_reason":"completed","text":"中文 \"q\""})");
}

TEST(HookRunner, EnvironmentHoldsOnlyAllowedNamesAndTheHooksOwn) {
  test_support::TempDir dir;
  ::setenv("Temp", "mixed", 1);
  ::setenv("TEMP", "upper", 1);
  ::setenv("Path", "/windows/style", 1);
  ::setenv("LOCALAPPDATA", "local", 1);
  HookSpec hook = shell_hook("env > \"$OUT\"");
  hook.env = {{"OUT", (dir / "env").string()}};
  EXPECT_EQ(run_hook(hook), HookOutput{});
  const std::string seen = hooks_test::read_file(dir / "env");
  const std::string path = std::getenv("PATH");
  EXPECT_NE(seen.find("\nTEMP=upper\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Path=/windows/style\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("PATH=" + path + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Temp="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("LOCALAPPDATA="), std::string::npos) << seen;

  hook.env["PATH"] = "/hook/bin:/usr/bin:/bin";
  EXPECT_EQ(run_hook(hook), HookOutput{});
  const std::string replaced = hooks_test::read_file(dir / "env");
  EXPECT_NE(replaced.find("PATH=/hook/bin:/usr/bin:/bin\n"), std::string::npos) << replaced;
  EXPECT_EQ(replaced.find("PATH=" + path + "\n"), std::string::npos) << replaced;
  for (const char* name : {"Temp", "TEMP", "Path", "LOCALAPPDATA"}) ::unsetenv(name);
}

TEST(HookRunner, MissingProgramWarnsAndGivesTheEmptyOutput) {
  test_support::LogCapture log;
  HookSpec hook;
  hook.plugin = "demo";
  hook.event = "PreToolUse";
  hook.program = "/nonexistent/hook-program";
  EXPECT_EQ(run_hook(hook), HookOutput{});
  const std::string text = log.text();
  EXPECT_NE(text.find("钩子进程启动失败：No such file or directory"), std::string::npos) << text;
  EXPECT_NE(text.find("plugin=demo event=PreToolUse"), std::string::npos) << text;
}

// The real one-second limit: the hook and the `sleep` its shell started both end, with the warning.
TEST(HookRunner, LimitKillsTheHookWithWhatItStarted) {
  test_support::TempDir dir;
  test_support::LogCapture log;
  HookSpec hook = shell_hook("sleep 30 & echo $! > \"$OUT\"; wait", "Stop");
  hook.plugin = "demo";
  hook.env = {{"OUT", (dir / "pid").string()}};
  EXPECT_EQ(run_hook(hook, base::Json::object(), 1s), HookOutput{});
  const std::string text = log.text();
  EXPECT_NE(text.find("钩子超时被终止"), std::string::npos) << text;
  EXPECT_NE(text.find("plugin=demo event=Stop"), std::string::npos) << text;
  const int sleeper = std::atoi(hooks_test::read_file(dir / "pid").c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(hooks_test::process_ends(sleeper, 10s));
}

TEST(HookRunner, HookThatNeverReadsALargePayloadEndsAtItsLimit) {
  test_support::LogCapture log;
  base::Json payload = base::Json::object();
  payload["prompt"] = std::string(4 << 20, 'x');
  EXPECT_EQ(run_hook(shell_hook("exec sleep 30"), payload, 1s), HookOutput{});
  EXPECT_NE(log.text().find("钩子超时被终止"), std::string::npos);
}

TEST(HookRunner, OutputPastTheCapIsDrainedAndDropped) {
  // 2 MiB of one JSON object, written in large blocks: the chunks past 1 MiB (its closing brackets
  // among them) are dropped, so what is kept is not JSON. Blanks after the object keep the whole
  // output valid JSON.
  test_support::TempDir dir;
  const std::string head = R"({"hookSpecificOutput":{"additionalContext":")";
  hooks_test::write_file(dir / "big.json",
                         head + std::string(3 << 19, 'a') + "\"}}" + std::string(1 << 19, ' '));
  HookSpec big = shell_hook("exec cat \"$OUT\"");
  big.env = {{"OUT", (dir / "big.json").string()}};
  EXPECT_EQ(run_hook(big), HookOutput{});
  // Within the cap the same kind of object is read.
  hooks_test::write_file(dir / "big.json", head + std::string(1000000, 'a') + "\"}}");
  const HookOutput out = run_hook(big);
  ASSERT_TRUE(out.additional_context);
  EXPECT_EQ(out.additional_context->size(), 1000000u);
}

TEST(HookRunner, CollectorKeepsChunksThatFitTheCap) {
  const std::string chunk(kHookReadChunk, 'a');
  HookOutputCollector exact;
  for (std::size_t i = 0; i < kHookOutputCap / kHookReadChunk; ++i) exact.append(base::as_bytes(chunk));
  exact.append(base::as_bytes("b"));
  EXPECT_EQ(exact.take().size(), kHookOutputCap);

  HookOutputCollector near;
  near.append(base::as_bytes(std::string(1048000, 'a')));
  near.append(base::as_bytes(chunk));
  near.append(base::as_bytes(std::string(500, 'c')));
  const std::string kept = near.take();
  EXPECT_EQ(kept.size(), 1048500u);
  EXPECT_EQ(kept.back(), 'c');
}

}  // namespace
}  // namespace agent::app
