// The hooks service: which hooks an event gathers and in which order (installed plug-ins, the
// user's file, the workspace's trusted rows, workspace plug-ins), and /bin/sh hooks run through
// turns of the agent core with a scripted model: refusing, allowing without asking, adding context
// to the turn, following a call, and the Stop run that the turn does not wait for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/hooks/hooks_rig.hpp"
#include "agent/app/hooks/hooks_service.hpp"
#include "agent/app/hooks/hooks_workspace.hpp"
#include "base/runtime.hpp"
#include "support/log_capture.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;
using hooks_test::print_script;
using hooks_test::read_file;
using hooks_test::run;
using hooks_test::sh_quote;
using hooks_test::write_file;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Plug-ins as the market would list them.
class FakePlugins final : public PluginHookSources {
 public:
  // Tests fill these two after the service is built. The service holds the same object by shared
  // pointer, so it sees the changes.
  std::vector<PluginHookSource> installed;
  std::map<fs::path, std::vector<PluginHookSource>> by_workspace;
  std::vector<PluginHookSource> installed_plugins() override { return installed; }
  std::vector<PluginHookSource> workspace_plugins(const fs::path& root) override {
    // find is used rather than operator[], so asking for an unknown workspace adds no entry. Keys
    // compare as paths are spelled, so a test must store the same form that is asked for.
    auto found = by_workspace.find(root);
    return found == by_workspace.end() ? std::vector<PluginHookSource>{} : found->second;
  }
};

// A data root with config/hooks.json and the trust file, one workspace "ws" and a second "other".
class HooksRig {
 public:
  HooksRig() : plugins(std::make_shared<FakePlugins>()) {
    // None of these files exists yet. Tests write and rewrite them later, so the service has to
    // read them when an event happens rather than here.
    service = std::make_shared<HooksService>(plugins, user_hooks(), trust().path());
  }
  fs::path user_hooks() const { return dir / "config" / "hooks.json"; }
  // Each call gives a new store on the same file. The service was given only that path, so trust
  // added through this store reaches it through the disk.
  TrustStore trust() const { return TrustStore(dir / "security" / kWorkspaceHookTrustFile); }
  fs::path ws() const { return dir / "ws"; }
  fs::path other() const { return dir / "other"; }
  // The text is pasted between the brackets, so callers join several rows with commas themselves.
  void user_rows(const std::string& rows) const { write_file(user_hooks(), R"({"hooks":[)" + rows + "]}"); }
  void workspace_rows(const fs::path& root, const std::string& rows) const {
    write_file(workspace_hooks_path(root), R"({"hooks":[)" + rows + "]}");
  }
  // A plug-in whose hooks file declares `groups` under "hooks".
  PluginHookSource plugin(const std::string& name, const std::string& groups,
                          std::optional<fs::path> carried_by = std::nullopt) const {
    const fs::path root = dir / "plugins" / name;
    write_file(root / "hooks" / "hooks.json", R"({"hooks":)" + groups + "}");
    // Set only for a plug-in that a workspace carries. An installed one leaves it empty.
    std::optional<std::string> workspace;
    if (carried_by) workspace = canonical_path_string(*carried_by);
    return PluginHookSource{name, root, {}, workspace};
  }
  // Lets a test ask which hooks would run without running them. The workspace directories are
  // copied from the service at this moment, so set_hook_workspace_dirs has to be called first.
  HookSources sources() const {
    return HookSources{plugins, user_hooks(), trust(), service->hook_workspace_dirs()};
  }

  // Declared first because the constructor builds its paths from it, and because members are
  // destroyed in reverse order: the directory goes after this rig has let go of the service.
  test_support::TempDir dir;
  std::shared_ptr<FakePlugins> plugins;
  std::shared_ptr<HooksService> service;
};

// The matcher and command pass through dump() because scripts are full of quotes and backslashes.
// The event is pasted as it is. `extra` has to bring its own leading comma, as in
// ,"timeoutMs":1000.
std::string row(const std::string& event, const std::string& command, const std::string& matcher = "",
                const std::string& extra = "") {
  return R"({"event":")" + event + R"(","matcher":)" + nlohmann::json(matcher).dump() +
         R"(,"type":"command","command":)" + nlohmann::json(command).dump() + extra + "}";
}

// Gives each hook a short label. A command row runs as /bin/sh -c script, so its last argument is
// the script, as in "user:u-pre"; a plug-in hook without arguments is labelled by its program, as
// in "p1:p1-pre".
Names commands_of(const std::vector<HookSpec>& hooks) {
  Names out;
  for (const HookSpec& hook : hooks)
    out.push_back(hook.plugin + ":" + (hook.args.empty() ? hook.program : hook.args.back()));
  return out;
}

TEST(HooksService, EventsGatherTheFourGroupsInOrder) {
  HooksRig rig;
  fs::create_directories(rig.ws());
  fs::create_directories(rig.other());
  // The matcher "x|" contains an empty piece, which is what lets p1-stop fit a Stop event, whose
  // subject is empty. The user's "Bash" row on Stop has no such piece and must stay out.
  rig.plugins->installed = {
      rig.plugin("p1", R"({"PreToolUse":[{"matcher":"fs_write | fs_read","hooks":[{"command":"p1-pre"}]}],
                                               "Stop":[{"matcher":"x|","hooks":[{"command":"p1-stop"}]}]})")};
  rig.user_rows(row("PreToolUse", "u-pre") + "," + row("PostToolUse", "u-post", "fs_write") + "," +
                row("PostToolUseFailure", "u-fail") + "," + row("Stop", "u-stop-bash", "Bash") + "," +
                row("Stop", "u-stop"));
  rig.workspace_rows(rig.ws(),
                     row("PreToolUse", "w-trusted") + "," + row("PreToolUse", "w-untrusted", "fs_write"));
  // Trust is given to one row by its fingerprint, not to the whole file, so w-untrusted must not
  // show up in any case below.
  ASSERT_TRUE(trust_store_add(rig.trust(), {load_workspace_hooks(rig.ws()).at(0).fingerprint}));
  const PluginHookSource ws_plugin =
      rig.plugin("wp", R"({"PreToolUse":[{"hooks":[{"command":"wp-pre"}]}]})", rig.ws());
  const PluginHookSource elsewhere =
      rig.plugin("op", R"({"PreToolUse":[{"hooks":[{"command":"op-pre"}]}]})", rig.other());
  rig.plugins->by_workspace = {{rig.ws(), {ws_plugin}}, {rig.other(), {elsewhere}}};
  rig.service->set_hook_workspace_dirs({rig.ws(), rig.other()});

  const std::optional<std::string> ws = rig.ws().string();
  struct Case {
    std::optional<std::string> root;
    std::string event;
    std::string subject;
    Names want;
  };
  // Without a root only installed plug-ins and user rows take part. "FS_WRITE" loses p1, whose
  // matcher is case-sensitive, but keeps the rows with a blank matcher. The root "other" brings in
  // op and leaves out everything that belongs to ws.
  const Case cases[] = {
      {std::nullopt, "PreToolUse", "fs_write", {"p1:p1-pre", "user:u-pre"}},
      {ws, "PreToolUse", "fs_write", {"p1:p1-pre", "user:u-pre", "workspace:w-trusted", "wp:wp-pre"}},
      {ws, "PreToolUse", "FS_WRITE", {"user:u-pre", "workspace:w-trusted", "wp:wp-pre"}},
      {rig.other().string(), "PreToolUse", "shell", {"user:u-pre", "op:op-pre"}},
      {std::nullopt, "PostToolUse", "fs_write", {"user:u-post"}},
      {std::nullopt, "PostToolUse", "shell", {}},
      {std::nullopt, "PostToolUseFailure", "shell", {"user:u-fail"}},
      {ws, "Stop", "", {"p1:p1-stop", "user:u-stop"}},
      {std::nullopt, "PermissionRequest", "fs_write", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(commands_of(collect_event_hooks(rig.sources(), c.root, c.event, c.subject)), c.want)
        << c.event << " " << c.subject << " " << c.root.value_or("-");
  // Plug-in hooks run with 10 s; rows with their own limits.
  const auto hooks = collect_event_hooks(rig.sources(), ws, "PreToolUse", "fs_write");
  EXPECT_EQ(hooks.at(0).timeout, 10s);
  EXPECT_EQ(hooks.at(1).timeout, 60s);
  EXPECT_EQ(hooks.at(3).timeout, 10s);
}

TEST(HooksService, DispatchRunsEachHookInTurnAndKeepsTheirAnswers) {
  HooksRig rig;
  const std::string trace = (rig.dir / "trace").string();
  // Both scripts append to one trace file, so its line order shows the order of the runs. The
  // first one answers "allow", which must not keep the second from running.
  rig.user_rows(
      row("PreToolUse", "echo first >> " + trace + "; " +
                            print_script(R"({"hookSpecificOutput":{"permissionDecision":"allow"}})")) +
      "," + row("PreToolUse", "echo second >> " + trace + "; cat > " + (rig.dir / "payload").string()));
  base::Json payload = base::Json::object();
  payload["hook_event_name"] = "PreToolUse";
  const auto outputs = run(rig.service->dispatch_hook_event(std::nullopt, "PreToolUse", "t", payload));
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].decision, HookDecision::Allow);
  // A hook that prints nothing still has an entry, holding default values, so answers line up with
  // the hooks that ran.
  EXPECT_EQ(outputs[1], HookOutput{});
  EXPECT_EQ(read_file(trace), "first\nsecond\n");
  // The payload arrives on standard input as compact JSON with no newline after it.
  EXPECT_EQ(read_file(rig.dir / "payload"), R"({"hook_event_name":"PreToolUse"})");
}

TEST(HooksService, StartSourceFollowsTheEventLog) {
  using K = EventKind;
  // The events get the same fixed leading fields, so the outcome can depend only on their kinds
  // and order.
  const auto at = [](K kind) { return SessionEvent{1, {}, std::move(kind)}; };
  EXPECT_EQ(session_start_source({}), "startup");
  EXPECT_EQ(session_start_source({at(K::TurnStarted{1, "hi"})}), std::nullopt);
  // A compaction counts only while no turn has started after it. An empty log means a fresh start,
  // and a log with a started turn and no later compaction has no start source at all.
  EXPECT_EQ(session_start_source({at(K::TurnStarted{1, "hi"}), at(K::Compacted{})}), "compact");
  EXPECT_EQ(session_start_source({at(K::Compacted{}), at(K::TurnStarted{1, "hi"})}), std::nullopt);
}

// The agent core with the service as its hooks, fake tools and a scripted model.
struct TurnRig {
  HooksRig hooks;
  turn_test::Rig core;
  // Tools are registered before the core is built, and the hooks are attached afterwards. Rows may
  // still change later, because the service reads them for each event.
  std::shared_ptr<Agent> build(AgentPolicy policy = {}) {
    for (const char* name : {"fs_write", "fs_read", "shell"})
      core.tools.register_tool(std::make_shared<turn_test::FakeTool>(name));
    auto made = core.build({}, std::move(policy));
    made->set_hooks(hooks.service);
    return made;
  }
};

// The reason is pasted in unescaped, so it must not contain quotes or backslashes.
std::string deny_json(const std::string& reason) {
  return R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":")" + reason +
         R"("}})";
}

TEST(HooksTurn, PreToolUseHooksRefuseCallsWithTheirReason) {
  TurnRig rig;
  // For fs_write an "allow" comes before the deny, and the deny has to win. The shell row denies
  // without giving a reason, and fs_read has no row, so call c shows that a refusal does not
  // spread to other calls of the same reply.
  rig.hooks.user_rows(
      row("PreToolUse", print_script(R"({"hookSpecificOutput":{"permissionDecision":"allow"}})"),
          "fs_write") +
      "," + row("PreToolUse", print_script(deny_json("写入被钩子拦截")), "fs_write") + "," +
      row("PreToolUse", print_script(R"({"hookSpecificOutput":{"permissionDecision":"deny"}})"), "shell"));
  auto made = rig.build();
  rig.core.model->replies = {
      turn_test::calls_reply({turn_test::tool_call("a", "fs_write"), turn_test::tool_call("b", "shell"),
                              turn_test::tool_call("c", "fs_read")}),
      turn_test::text_reply("done")};
  auto convo = turn_test::conversation();
  ASSERT_TRUE(run(turn_test::turn(made, convo, TurnLoopArgs{"go", nullptr, {}, {}, {}, {}})));
  const Names lines = turn_test::lines(convo);
  const auto has = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
  // Compares only the start, because the message goes on after the hook's reason. The hook is
  // named after the first word of its script, here the printf that print_script puts there.
  const auto begins = [&](const std::string& head) {
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(head); });
  };
  // Refused as a permission hook refuses: the hook named, its reason after it (none when it gave none).
  EXPECT_TRUE(has("guard_decision a pre-execute hook"));
  EXPECT_TRUE(begins(
      R"(tool_result a err {"error":"denied: 权限钩子「printf（用户级）」拒绝了这次操作：写入被钩子拦截；)"));
  EXPECT_TRUE(begins(R"(tool_result b err {"error":"denied: 权限钩子「printf（用户级）」拒绝了这次操作；)"));
  EXPECT_TRUE(has(R"(tool_result c ok {"echo":{}})"));
}

TEST(HooksTurn, PermissionHooksApproveWithoutAskingOrRefuse) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;  // in hook order
    std::string resolved;
    std::string result;
    int asked;
  };
  // "approve" means the same as "allow", one deny outweighs a later allow, and an unknown word
  // decides nothing, so the user is asked. An empty `result` skips the check of the tool's line.
  const Case cases[] = {
      {"approve",
       {R"({"hookSpecificOutput":{"permissionDecision":"approve"}})"},
       "approval_resolved a true auto:hook-allow",
       R"(tool_result a ok {"echo":{}})",
       0},
      {"deny then allow",
       {deny_json("先别写"), R"({"hookSpecificOutput":{"permissionDecision":"allow"}})"},
       "approval_resolved a false auto:hook-deny",
       "",
       0},
      {"unknown word",
       {R"({"hookSpecificOutput":{"permissionDecision":"maybe"}})"},
       "approval_resolved a true user",
       R"(tool_result a ok {"echo":{}})",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRig rig;
    // Each hook appends "x" and a newline, 2 bytes, so the two answers of the second case must
    // leave 4.
    const std::string ran = (rig.hooks.dir / "ran").string();
    std::string rows;
    for (const std::string& answer : c.answers) {
      if (!rows.empty()) rows += ",";
      rows += row("PermissionRequest", "echo x >> " + ran + "; " + print_script(answer), "fs_write");
    }
    rig.hooks.user_rows(rows);
    AgentPolicy policy;
    // This policy makes fs_write need an approval, the point at which PermissionRequest hooks are
    // heard. The last case shows it by asking the user once.
    policy.approval = ApprovalPolicy::UnlessTrusted;
    auto made = rig.build(policy);
    rig.core.model->replies = {turn_test::calls_reply({turn_test::tool_call("a", "fs_write")}),
                               turn_test::text_reply("ok")};
    auto convo = turn_test::conversation();
    ASSERT_TRUE(run(turn_test::turn(made, convo, TurnLoopArgs{"go", nullptr, {}, {}, {}, {}})));
    const Names lines = turn_test::lines(convo);
    EXPECT_NE(std::ranges::find(lines, c.resolved), lines.end()) << testing::PrintToString(lines);
    if (!c.result.empty()) {
      EXPECT_NE(std::ranges::find(lines, c.result), lines.end());
    }
    // When a hook has decided, the approval gate must not be used at all.
    EXPECT_EQ(rig.core.gate->requests, c.asked);
    // Every hook ran, also after a deny.
    EXPECT_EQ(read_file(ran).size(), 2 * c.answers.size());
  }
}

TEST(HooksTurn, PostToolHooksFollowSuccessOrFailure) {
  TurnRig rig;
  const fs::path out = rig.hooks.dir / "post";
  // The added echo ends the payload with a newline. The failure row writes to the same file, so
  // the exact comparison below also shows that it did not run.
  rig.hooks.user_rows(row("PostToolUse", "cat >> " + out.string() + "; echo >> " + out.string()) + "," +
                      row("PostToolUseFailure", "echo failed >> " + out.string()));
  auto made = rig.build();
  rig.core.model->replies = {
      turn_test::calls_reply({turn_test::tool_call("a", "fs_read", Json{{"p", std::string(400, 'x')}})}),
      turn_test::text_reply("ok")};
  auto convo = turn_test::conversation();
  ASSERT_TRUE(run(turn_test::turn(made, convo, TurnLoopArgs{"go", nullptr, {}, {}, {}, {}})));
  // The result is cut to its first 300 characters: the opening {"echo":{"p":" takes 14, which
  // leaves room for 286 of the 400 x. dump() then escapes the quotes, since the cut text is
  // carried as a JSON string.
  const std::string head = R"({"echo":{"p":")" + std::string(400, 'x');
  EXPECT_EQ(read_file(out),
            R"({"hook_event_name":"PostToolUse","tool_name":"fs_read","ok":true,"output_head":)" +
                nlohmann::json(head.substr(0, 300)).dump() + "}\n");
}

// Hooks that time out (with the `sleep` they started), never read a 4 MiB input, flood their output
// or cannot start change nothing: the call runs, and the warnings say which hook failed.
TEST(HooksTurn, FailingHooksLeaveTheCallAlone) {
  TurnRig rig;
  test_support::LogCapture log;
  const fs::path pid = rig.hooks.dir / "pid";
  const fs::path flood = rig.hooks.dir / "flood.json";
  // About 2 MiB of valid JSON: 1.5 MiB of context and then 512 KiB of spaces, which JSON allows at
  // the end. It says "deny", so the call can succeed only if this answer is thrown away.
  write_file(flood, R"({"hookSpecificOutput":{"permissionDecision":"deny","additionalContext":")" +
                        std::string(3 << 19, 'a') + "\"}}" + std::string(1 << 19, ' '));
  // The first script leaves a background sleep behind and notes its pid, so ending the shell alone
  // would not be enough. The second replaces its shell with sleep. The last row is written out by
  // hand because row() makes only command rows.
  rig.hooks.user_rows(row("PreToolUse", "sleep 30 & echo $! > " + sh_quote(pid.string()) + "; wait",
                          "fs_write", R"(,"timeoutMs":1000)") +
                      "," + row("PreToolUse", "exec sleep 30", "fs_write", R"(,"timeoutMs":1000)") + "," +
                      row("PreToolUse", "exec cat " + sh_quote(flood.string()), "fs_write") + "," +
                      R"({"event":"PreToolUse","type":"process","command":"/nonexistent/hook"})");
  auto made = rig.build();
  // The text is far more than a pipe buffers, so writing the payload would block for good if it
  // waited for hooks that never read.
  rig.core.model->replies = {turn_test::calls_reply({turn_test::tool_call(
                                 "a", "fs_write", Json{{"text", std::string(4 << 20, 'x')}})}),
                             turn_test::text_reply("ok")};
  auto convo = turn_test::conversation();
  ASSERT_TRUE(run(turn_test::turn(made, convo, TurnLoopArgs{"go", nullptr, {}, {}, {}, {}})));
  const Names lines = turn_test::lines(convo);
  EXPECT_NE(
      std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("tool_result a ok"); }),
      lines.end());
  const std::string text = log.text();
  std::size_t timeouts = 0;
  // Counts the warnings, going on one position after each find. Exactly two hooks may run out of
  // time; the flooding one and the one that cannot start must fail in other ways.
  for (auto at = text.find("钩子超时被终止 plugin=user event=PreToolUse"); at != std::string::npos;
       at = text.find("钩子超时被终止 plugin=user event=PreToolUse", at + 1))
    ++timeouts;
  EXPECT_EQ(timeouts, 2u) << text;
  EXPECT_NE(text.find("钩子进程启动失败："), std::string::npos) << text;
  const int sleeper = std::atoi(read_file(pid).c_str());
  // atoi gives 0 for an empty or unreadable file, so this stops the test before it waits on a
  // process that is not the sleep.
  ASSERT_GT(sleeper, 0);
  // Left alone, the sleep would last 30 s. Seeing it gone within 10 s means it was ended together
  // with its hook.
  EXPECT_TRUE(hooks_test::process_ends(sleeper, std::chrono::seconds(10)));
}

// Adds the hooks' context to the system prompt of the first model call, as the turn preparation does.
class ContextPreparer final : public RequestPreparer {
 public:
  ContextPreparer(std::shared_ptr<HooksService> hooks, std::optional<fs::path> workspace)
      : hooks_(std::move(hooks)), workspace_(std::move(workspace)) {}
  boost::asio::awaitable<void> prepare(std::string session_id, ModelRequest& request) override {
    // Only the first request gets the context. The flag is set before the co_await, so a further
    // call returns at once even while the hooks are still running.
    if (done_) co_return;
    done_ = true;
    // A named input: GCC 12 destroys a braced temporary inside a co_await expression twice.
    TurnHookInput input{session_id, "写个报告", "startup", workspace_};
    const std::string context = co_await hooks_->turn_hook_context(std::move(input));
    // The context brings its own leading blank line, so it is appended directly. "base" stands in
    // when the request has no system prompt.
    request.system = request.system.value_or("base") + context;
  }

 private:
  std::shared_ptr<HooksService> hooks_;
  std::optional<fs::path> workspace_;
  bool done_ = false;
};

std::string context_json(const std::string& text) {
  return R"({"hookSpecificOutput":{"additionalContext":)" + nlohmann::json(text).dump() + "}}";
}

TEST(HooksTurn, TurnPreparationReceivesTheHooksContext) {
  TurnRig rig;
  const std::string payloads = (rig.hooks.dir / "payloads").string();
  // UserPromptSubmit ignores matchers, so the row marked "never" still adds its text. SessionStart
  // compares them with the start source: "compact" stays out and "startup" runs. The fourth row
  // writes no payload, which leaves two in the file.
  rig.hooks.user_rows(
      row("UserPromptSubmit", "cat >> " + payloads + "; " + print_script(context_json("第一条")), "never") +
      "," +
      row("SessionStart", "cat >> " + payloads + "; " + print_script(context_json(" 开场 ")), "compact") +
      "," + row("SessionStart", "cat >> " + payloads + "; " + print_script(context_json("开始")), "startup") +
      "," + row("UserPromptSubmit", print_script(context_json("第二条"))));
  // An untrusted workspace row adds nothing.
  fs::create_directories(rig.hooks.ws());
  rig.hooks.workspace_rows(rig.hooks.ws(), row("UserPromptSubmit", print_script(context_json("空间"))));
  auto made = rig.build();
  made->set_request_preparer(std::make_shared<ContextPreparer>(rig.hooks.service, rig.hooks.ws()));
  rig.core.model->replies = {turn_test::text_reply("ok")};
  auto convo = turn_test::conversation("s9");
  ASSERT_TRUE(run(turn_test::turn(made, convo, TurnLoopArgs{"写个报告", nullptr, {}, {}, {}, {}})));
  ASSERT_EQ(rig.core.model->requests.size(), 1u);
  // Session start comes before the prompt although its rows stand later in the file. Within one
  // event the file order holds, and a blank line precedes each text.
  EXPECT_EQ(rig.core.model->requests[0].system, "base\n\n开始\n\n第一条\n\n第二条");
  // The payloads follow each other without a separator because cat adds none, so this also checks
  // the order of the two events.
  EXPECT_EQ(read_file(payloads),
            R"({"session_id":"s9","hook_event_name":"SessionStart","source":"startup"})"
            R"({"session_id":"s9","hook_event_name":"UserPromptSubmit","prompt":"写个报告"})");

  // Trusted, the workspace row adds its context after the user's.
  ASSERT_TRUE(set_workspace_hook_trust(rig.hooks.trust(), rig.hooks.ws(), HookTrust::Trust));
  // With no start source the SessionStart hooks are left out, and only prompt hooks add context.
  const std::string context =
      run(rig.hooks.service->turn_hook_context(TurnHookInput{"s9", "again", std::nullopt, rig.hooks.ws()}));
  EXPECT_EQ(context, "\n\n第一条\n\n第二条\n\n空间");
}

TEST(HooksTurn, WorkspaceRowsRunOnceTrustedUntilChanged) {
  TurnRig rig;
  fs::create_directories(rig.hooks.ws());
  const auto deny_row = [&](const std::string& reason) {
    rig.hooks.workspace_rows(rig.hooks.ws(), row("PreToolUse", print_script(deny_json(reason)), "fs_write"));
  };
  auto made = rig.build();
  // Runs one turn on the same agent with a new conversation and a refilled script, so the three
  // results differ only through the hooks file and the trust. An empty string means the tool gave
  // no result.
  const auto result_of_turn = [&] {
    rig.core.model->replies = {turn_test::calls_reply({turn_test::tool_call("a", "fs_write")}),
                               turn_test::text_reply("ok")};
    auto convo = turn_test::conversation();
    // The root list is what ties the turn to the workspace, and so to its rows.
    EXPECT_TRUE(
        run(turn_test::turn(made, convo, TurnLoopArgs{"go", nullptr, RootList{rig.hooks.ws()}, {}, {}, {}})));
    for (const std::string& line : turn_test::lines(convo))
      if (line.starts_with("tool_result a")) return line;
    return std::string();
  };
  deny_row("空间拒绝");
  EXPECT_EQ(result_of_turn(), R"(tool_result a ok {"echo":{}})");
  ASSERT_TRUE(set_workspace_hook_trust(rig.hooks.trust(), rig.hooks.ws(), HookTrust::Trust));
  EXPECT_TRUE(result_of_turn().starts_with(
      R"(tool_result a err {"error":"denied: 权限钩子「printf（空间级）」拒绝了这次操作：空间拒绝；)"));
  // The new reason changes the row's command and with it the fingerprint. The trust given before
  // no longer covers the row, so the call runs again.
  deny_row("改过的");
  EXPECT_EQ(result_of_turn(), R"(tool_result a ok {"echo":{}})");
}

// The Stop hook blocks until the test lets it go, so the turn's end cannot have waited for it.
TEST(HooksTurn, StopHooksRunAfterTheTurnWithoutDelayingIt) {
  TurnRig rig;
  const fs::path gate = rig.hooks.dir / "gate";
  const fs::path done = rig.hooks.dir / "done";
  // Opening a FIFO waits for the other side, which gives the test and the hook two meeting points:
  // `gate` holds the hook back, `done` reports its end.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);
  const std::string payload = (rig.hooks.dir / "payload").string();
  // The payload is written before the script waits at the gate. The sleep keeps the hook busy for
  // 2 s more, well after the turn has ended. The "Bash" row does not fit the empty subject of
  // Stop.
  rig.hooks.user_rows(row("Stop", "cat > " + sh_quote(payload) + "; read go < " + sh_quote(gate.string()) +
                                      "; sleep 2; echo finished > " + sh_quote(done.string())) +
                      "," + row("Stop", "echo never", "Bash"));
  auto made = rig.build();
  rig.core.model->replies = {turn_test::text_reply("ok")};
  auto convo = turn_test::conversation();
  // The hook goes on after the turn's coroutine is done, so it needs an executor that keeps
  // running until the end of the test.
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  // get() has to return while the hook is still held at the gate. If the turn waited for the hook,
  // the test would hang here, since the gate is opened only further down.
  auto ended =
      boost::asio::co_spawn(runtime.executor(),
                            turn_test::turn(made, convo, TurnLoopArgs{"go", nullptr, {}, {}, {}, {}}),
                            boost::asio::use_future)
          .get();
  ASSERT_TRUE(ended);
  EXPECT_EQ(turn_test::lines(convo).back(), "turn_ended 1 completed 1");
  // Opening the gate waits for the hook to reach it: its payload is written by then.
  {
    const int fd = ::open(gate.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The newline matters: the shell's `read` waits for a whole line.
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  EXPECT_EQ(read_file(payload), R"({"hook_event_name":"Stop","stop_reason":"completed"})");
  // Waits until the script writes its last line, which shows that the hook was left to finish and
  // not cut off with the turn.
  EXPECT_EQ(test_support::read_fifo(done), "finished\n");
}

}  // namespace
}  // namespace agent::app
