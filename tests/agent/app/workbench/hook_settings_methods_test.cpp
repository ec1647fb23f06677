// The hook settings: the one view of user, workspace and plug-in hooks, saving either level, and
// trusting a workspace's hooks; over a scratch data root with a workspace registry and a market.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/core/trust_store.hpp"
#include "agent/app/hooks/hooks_workspace.hpp"
#include "agent/app/workbench/hook_settings_methods.hpp"
#include "agent/app/workspaces/workspace_methods_rig.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "agent/core/records.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "crypto/sha256.hpp"
#include "support/log_capture.hpp"

namespace agent::app::hook_settings_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// The written form includes member order, so the long expected texts below check the layout of the
// answer as well as its values.
std::string text(const Json& value) { return base::write_json_value(value); }

// Fields not passed keep the defaults of HookRow, the same values that rows read from a file get
// for members left out there. Otherwise the fingerprints of the two would differ.
HookRow row(std::string event, std::string command, std::string type = "command") {
  HookRow r;
  r.event = std::move(event);
  r.type = std::move(type);
  r.command = std::move(command);
  return r;
}

// Adds the hook services and the trust bookkeeping to a rig with a registered workspace.
struct HookSettings_ : workspace_methods_rig::RegisteredWorkspaceRig {
  HookSettingsServices services;

  void SetUp() override {
    // The base set-up goes first, because the services built next take over its registry and
    // market.
    RegisteredWorkspaceRig::SetUp();
    services = HookSettingsServices{rig.data, registry, rig.market};
  }
  fs::path trust_file() const { return rig.data / "security" / "workspace-hook-trust-v1.json"; }
  // Makes a new store object on the same file each time, so a check sees what the code under test
  // left on disk.
  TrustStore trust() const { return TrustStore(trust_file()); }
  // A fingerprint depends on the workspace's path as well as on the row. The path is put into
  // canonical form first, while the view prints the workspace's path as registered; mixing the two
  // up could give a different fingerprint.
  std::string fingerprint(const HookRow& r) const {
    return workspace_hook_fingerprint(canonical_path_string(ws), r);
  }
  // The listing's digest of rows with these fingerprints: SHA-256 of each followed by a line feed.
  static std::string rows_digest(const std::vector<std::string>& fingerprints) {
    std::string text;
    for (const auto& f : fingerprints) text += f + "\n";
    // For an empty list this is the digest of empty input, which is what a workspace without hooks
    // is expected to show.
    return base::hex_encode(crypto::sha256(base::as_bytes(text)));
  }
  // Looks the id up by path because the registry assigns it. If no entry matches, the result is
  // empty and the comparison with the view fails.
  std::string workspace_id() const {
    for (const auto& entry : registry->entries())
      if (entry.path == ws.string()) return entry.id;
    return {};
  }
};
using HookSettings = HookSettings_;

TEST_F(HookSettings, TheViewListsUserWorkspaceAndPluginHooks) {
  write_file(rig.data / "config" / "hooks.json",
             R"({"timeoutMs":5000,"hooks":[{"event":"Stop","type":"command","command":"echo bye"}]})");
  // Three rows with different gaps: only the first has a matcher and a timeout, only the second
  // has arguments. The view must fill the gaps with an empty matcher, an empty argument list and a
  // null timeout.
  write_file(ws / ".agents" / "hooks.json", R"({"hooks":[
      {"event":"PreToolUse","matcher":"fs_write","type":"command","command":"check","timeoutMs":100},
      {"event":"Stop","type":"process","command":"/bin/true","args":["-x"]},
      {"event":"SessionStart","type":"command","command":"hello"}]})");
  const HookRow trusted = [] {
    HookRow r = row("Stop", "/bin/true", "process");
    r.args = {"-x"};
    return r;
  }();
  // Trust is stored before the view is asked for. One of the three rows is trusted, so the
  // workspace should report two as pending.
  ASSERT_TRUE(trust_store_add(trust(), {fingerprint(trusted)}));
  rig.install("guard", Json::object());
  // A plug-in nests its hooks by event and then by matcher group, and this one gives no type. The
  // view has to flatten that into one row and report the type as "process".
  write_file(
      rig.plugin_dir("guard") / "hooks" / "hooks.json",
      R"({"hooks":{"PreToolUse":[{"matcher":"shell","hooks":[{"command":"/bin/guard","args":["-q"]}]}]}})");

  const Json view = hooks_get(services);
  ASSERT_EQ(view["pluginHooks"].size(), 1u);
  // The plug-in digest is copied from the view into the expected text, so the long comparison
  // cannot prove its value. Only its length is checked: 64 hex digits, that is 32 bytes.
  const std::string plugin_digest = view["pluginHooks"][0]["digest"].get<std::string>();
  EXPECT_EQ(plugin_digest.size(), 64u);
  const std::string default_dir = default_root().string();
  // Built without the timeout of 100 that the file gives this row. As its fingerprint must still
  // match the listed one, the timeout cannot be part of the fingerprint.
  HookRow check = row("PreToolUse", "check");
  check.matcher = "fs_write";
  // The user level shows the 5000 from its file, while both workspaces, whose files set no
  // timeout, show 60000. The default workspace comes first, with no rows. The workspace digest
  // covers all three rows in file order, the trusted one included, so it does not change when
  // trust does.
  const std::string expected =
      R"({"timeoutMs":5000,"hooks":[{"event":"Stop","matcher":"","type":"command","command":"echo bye",)"
      R"("args":[],"timeoutMs":null}],"workspaces":[)"
      R"({"id":"default","name":"默认工作空间","path":")" +
      default_dir + R"(","timeoutMs":60000,"file":")" + default_dir +
      R"(/.agents/hooks.json","rows":[],"pending":0,"digest":")" + rows_digest({}) +
      R"("},)"
      R"({"id":")" +
      workspace_id() + R"(","name":"项目","path":")" + ws.string() + R"(","timeoutMs":60000,"file":")" +
      ws.string() +
      R"(/.agents/hooks.json","rows":[)"
      R"({"event":"PreToolUse","matcher":"fs_write","type":"command","command":"check","args":[],"timeoutMs":100,)"
      R"("digest":")" +
      fingerprint(check) +
      R"(","trusted":false},)"
      R"({"event":"Stop","matcher":"","type":"process","command":"/bin/true","args":["-x"],"timeoutMs":null,)"
      R"("digest":")" +
      fingerprint(trusted) +
      R"(","trusted":true},)"
      R"({"event":"SessionStart","matcher":"","type":"command","command":"hello","args":[],"timeoutMs":null,)"
      R"("digest":")" +
      fingerprint(row("SessionStart", "hello")) + R"(","trusted":false}],"pending":2,"digest":")" +
      rows_digest({fingerprint(check), fingerprint(trusted), fingerprint(row("SessionStart", "hello"))}) +
      R"("}],)"
      R"("pluginHooks":[{"plugin":"guard","event":"PreToolUse","matcher":"shell","command":"/bin/guard",)"
      R"("args":["-q"],"env":[],"digest":")" +
      plugin_digest + R"(","source":"plugin","type":"process"}]})";
  // One comparison of the whole text: a member that is added, renamed or moved breaks it.
  EXPECT_EQ(text(view), expected);
}

TEST_F(HookSettings, TheViewNeverFails) {
  {
    SCOPED_TRACE("no data root, no market");
    // The registry does have workspaces here, but without a data root none are listed, and the
    // user level falls back to a timeout of 60000 and no hooks.
    EXPECT_EQ(text(hooks_get(HookSettingsServices{std::nullopt, registry, nullptr})),
              R"({"timeoutMs":60000,"hooks":[],"workspaces":[],"pluginHooks":[]})");
  }
  {
    SCOPED_TRACE("no data root, with a market");
    rig.install("guard", Json::object());
    write_file(rig.plugin_dir("guard") / "hooks" / "hooks.json",
               R"({"hooks":{"Stop":[{"hooks":[{"command":"/bin/guard"}]}]}})");
    // Plug-in hooks come from the market and so are listed even where the user and workspace
    // levels are off.
    const Json view = hooks_get(HookSettingsServices{std::nullopt, registry, rig.market});
    EXPECT_EQ(view["workspaces"], Json::array());
    ASSERT_EQ(view["pluginHooks"].size(), 1u);
    EXPECT_EQ(view["pluginHooks"][0]["plugin"], "guard");
  }
  {
    SCOPED_TRACE("a damaged user file, a removed workspace and a damaged workspace file");
    // Both files are cut-off or invalid JSON, so each level has to fall back by itself without
    // spoiling the rest of the view.
    write_file(rig.data / "config" / "hooks.json", "{not json");
    write_file(ws / ".agents" / "hooks.json", "[1,");
    const fs::path gone = rig.dir / "gone";
    // The folder has to exist while it is registered and is deleted right after. That leaves a
    // registry entry pointing nowhere, which the view must skip: two workspaces remain, the
    // default one and the rig's.
    fs::create_directories(gone);
    ASSERT_TRUE(registry->add_local_workspace_entry(gone.string(), std::nullopt));
    fs::remove_all(gone);
    // Opened just before the call, so the lines searched below come from this one view.
    test_support::LogCapture log;
    const Json view = hooks_get(services);
    EXPECT_EQ(view["timeoutMs"], 60000);
    EXPECT_EQ(view["hooks"], Json::array());
    ASSERT_EQ(view["workspaces"].size(), 2u);
    EXPECT_EQ(view["workspaces"][1]["path"], ws.string());
    // A workspace whose file cannot be parsed stays in the list with no rows, unlike the one whose
    // folder is gone.
    EXPECT_EQ(view["workspaces"][1]["rows"], Json::array());
    const std::string lines = log.text();
    const auto first = lines.find("hooks.json 解析失败（按关闭处理，设置页可重新保存修复）：");
    EXPECT_NE(first, std::string::npos) << lines;
    // Searching again from one past the first hit proves that the message appears once. Parsing
    // the user file separately for timeout and hooks, with a message each time, would fail here.
    EXPECT_EQ(lines.find("hooks.json 解析失败", first + 1), std::string::npos) << lines;
    const auto ws_line = lines.find("空间钩子文件解析失败（" + ws.string() + "）：");
    EXPECT_NE(ws_line, std::string::npos) << lines;
    // The same for the workspace file: one message for each view.
    EXPECT_EQ(lines.find("空间钩子文件解析失败", ws_line + 1), std::string::npos) << lines;
  }
}

TEST_F(HookSettings, SavingTheUserLevelWritesTheFile) {
  // No workspace root means the user level. The file is expected in full: two-space indent,
  // defaults written out and no newline at the end.
  EXPECT_EQ(text(*hooks_save(services, 60000, {row("Stop", "echo bye")}, std::nullopt)), R"({"ok":true})");
  EXPECT_EQ(read_file(rig.data / "config" / "hooks.json"),
            "{\n  \"timeoutMs\": 60000,\n  \"hooks\": [\n    {\n      \"event\": \"Stop\",\n      "
            "\"matcher\": \"\",\n"
            "      \"type\": \"command\",\n      \"command\": \"echo bye\",\n      \"args\": [],\n"
            "      \"timeoutMs\": null\n    }\n  ]\n}");
  // A root of blanks also counts as the user level. The rows replace the stored ones, so an empty
  // list removes the hook saved above, and the file still holds an explicit empty array.
  ASSERT_TRUE(hooks_save(services, 1234, {}, std::string("  ")));
  EXPECT_EQ(read_file(rig.data / "config" / "hooks.json"), "{\n  \"timeoutMs\": 1234,\n  \"hooks\": []\n}");
}

// Works by comparing the new rows with those in the file: a row that is new gets trusted, a row
// that is gone loses its trust, and a row in both keeps whatever state it had.
TEST_F(HookSettings, SavingAWorkspaceTrustsWhatTheUserAddedAndForgetsWhatLeft) {
  const HookRow kept = row("Stop", "kept");
  const HookRow dropped = row("Stop", "dropped");
  const HookRow added = row("SessionStart", "added");
  write_file(ws / ".agents" / "hooks.json", R"({"hooks":[{"event":"Stop","type":"command","command":"kept"},)"
                                            R"({"event":"Stop","type":"command","command":"dropped"}]})");
  // Only "dropped" is trusted at the start. "kept" is in the file without trust, as if it had come
  // with the workspace.
  ASSERT_TRUE(trust_store_add(trust(), {fingerprint(dropped)}));

  EXPECT_EQ(text(*hooks_save(services, 60000, {kept, added}, ws.string())), R"({"ok":true})");
  // Exactly one fingerprint is left. "kept" must not be in it: saving a file that contains an
  // untrusted hook is no consent to that hook.
  EXPECT_EQ(trust_store_read(trust()), (std::vector<std::string>{fingerprint(added)}));
  EXPECT_NE(read_file(ws / ".agents" / "hooks.json").find("\"added\""), std::string::npos);
}

TEST_F(HookSettings, SaveFailuresWriteNothing) {
  // Not valid JSON and not something a save would produce, so a write of any kind shows up when
  // the content is compared at the end.
  write_file(rig.data / "config" / "hooks.json", "old");
  const fs::path elsewhere = rig.dir / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    HookSettingsServices services;
    std::vector<HookRow> rows;
    std::optional<std::string> ws_root;
    std::string error;
  };
  // The first four cases fail on the target, the last three on a row. Row numbers in the messages
  // start at 1: in the "event" case the first row is fine and the second is refused, so the whole
  // list has to be checked before anything is written. A command of blanks counts as missing.
  const Case cases[] = {
      {"unregistered folder",
       services,
       {row("Stop", "x")},
       elsewhere.string(),
       "目标位置不是已登记的工作空间"},
      {"no registry",
       HookSettingsServices{rig.data, nullptr, nullptr},
       {row("Stop", "x")},
       ws.string(),
       "工作空间不可用"},
      {"user level without data root",
       HookSettingsServices{std::nullopt, registry, nullptr},
       {row("Stop", "x")},
       std::nullopt,
       "用户级钩子未启用"},
      {"workspace level without data root",
       HookSettingsServices{std::nullopt, registry, nullptr},
       {row("Stop", "x")},
       ws.string(),
       "空间级钩子未启用"},
      {"event",
       services,
       {row("Stop", "x"), row("Notification", "x")},
       std::nullopt,
       "第 2 条钩子的事件「Notification」不在支持范围"},
      {"type",
       services,
       {row("Stop", "x", "shell")},
       ws.string(),
       "第 1 条钩子的类型只能是命令（command）或进程（process）"},
      {"command", services, {row("Stop", "  ")}, std::nullopt, "第 1 条钩子缺少要执行的命令"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hooks_save(c.services, 60000, c.rows, c.ws_root).error(),
              (AppError{AppErrorKind::BadRequest, c.error}));
  }
  // Checked once after the loop, for all cases together: the user file, the registered workspace
  // and the unregistered folder must all be untouched.
  EXPECT_EQ(read_file(rig.data / "config" / "hooks.json"), "old");
  EXPECT_FALSE(fs::exists(ws / ".agents" / "hooks.json"));
  EXPECT_FALSE(fs::exists(elsewhere / ".agents"));
}

TEST_F(HookSettings, TrustingAWorkspaceAddsOrRemovesEveryHookItDeclares) {
  struct Case {
    const char* what;
    HookSettingsServices services;
    std::string ws_root;
    bool trust;
    std::string error;
  };
  // A blank root is refused here, whereas saving takes it to mean the user level; trust exists
  // only for workspaces. The last case has a registered workspace and a data root but no hook file
  // yet, so there is nothing to trust.
  const Case refused[] = {
      {"blank root", services, "  ", true, "目标位置不是已登记的工作空间"},
      {"unregistered", services, (rig.dir / "x").string(), true, "目标位置不是已登记的工作空间"},
      {"no data root", HookSettingsServices{std::nullopt, registry, nullptr}, ws.string(), true,
       "空间级钩子未启用"},
      {"no hooks declared", services, ws.string(), true, "该空间当前没有声明任何钩子"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // "shown" is no real digest. Each expected error is about the root, the data root or the
    // absent hooks, so those have to be reported ahead of any complaint about the digest.
    EXPECT_EQ(hooks_ws_trust(c.services, c.ws_root, c.trust, "shown").error(),
              (AppError{AppErrorKind::BadRequest, c.error}));
  }
  // Withdrawing trust needs no digest and succeeds even when the workspace declares no hooks,
  // although granting it was just refused.
  EXPECT_EQ(text(*hooks_ws_trust(services, ws.string(), false)), R"({"ok":true})");

  write_file(ws / ".agents" / "hooks.json", R"({"hooks":[{"event":"Stop","type":"command","command":"a"},)"
                                            R"({"event":"Stop","type":"command","command":"b"}]})");
  // A fingerprint that belongs to none of this workspace's hooks; it has to survive both the
  // granting and the withdrawal.
  ASSERT_TRUE(trust_store_add(trust(), {"other"}));
  // The digest of what the user was shown, taken from the view as a settings page would do. Index
  // 1 is the rig's workspace, after the default one.
  const std::string shown = hooks_get(services)["workspaces"][1]["digest"];
  EXPECT_EQ(text(*hooks_ws_trust(services, ws.string(), true, shown)), R"({"ok":true})");
  // New fingerprints are appended behind the existing one in the order of the file, first "a" and
  // then "b".
  EXPECT_EQ(trust_store_read(trust()), (std::vector<std::string>{"other", fingerprint(row("Stop", "a")),
                                                                 fingerprint(row("Stop", "b"))}));
  EXPECT_EQ(hooks_get(services)["workspaces"][1]["pending"], 0);
  // Goes by the hooks that the file declares now, so both fingerprints added above leave the store
  // again.
  ASSERT_TRUE(hooks_ws_trust(services, ws.string(), false));
  EXPECT_EQ(trust_store_read(trust()), (std::vector<std::string>{"other"}));
}

}  // namespace
}  // namespace agent::app::hook_settings_test
