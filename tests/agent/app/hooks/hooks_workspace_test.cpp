// Workspace hooks: fingerprints, trust (an untrusted row does not load for a turn, a trusted one
// does, an edited or moved one is untrusted again), the listing with trust, trusting and saving.
#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/hooks/hook_rows_view.hpp"
#include "agent/app/hooks/hooks_rig.hpp"
#include "agent/app/hooks/hooks_workspace.hpp"
#include "base/encoding.hpp"
#include "crypto/sha256.hpp"
#include "support/log_capture.hpp"

namespace agent::app {
namespace {

using hooks_test::read_file;
using hooks_test::write_file;
namespace fs = std::filesystem;

// Holds no state but the temporary folder: trust() builds a new TrustStore on the same path at
// each call, so whatever one step of a test changes reaches the next through files under dir_.
class WorkspaceHooks : public ::testing::Test {
 protected:
  fs::path ws() const { return dir_ / "ws"; }
  TrustStore trust() const { return TrustStore(dir_ / "security" / kWorkspaceHookTrustFile); }
  // Takes the root as a parameter so that one hook text can be put under two folders, as the check
  // on a moved workspace needs.
  void put_hooks(const std::string& text, const fs::path& root) const {
    write_file(workspace_hooks_path(root), text);
  }
  // Gives the command texts of the hooks a turn would load. The command sits at index 1 of a
  // spec's args; at() throws when the list is shorter, so a changed layout fails the test instead
  // of reading past the end.
  std::vector<std::string> turn_commands(const fs::path& root) const {
    std::vector<std::string> out;
    for (const HookSpec& hook : workspace_hooks_for_turn(trust(), root)) out.push_back(hook.args.at(1));
    return out;
  }

  test_support::TempDir dir_;
};

// The braces fill HookRow by position: event, matcher, type, command, args, limit. Inserting or
// reordering a field there shifts these values.
HookRow stop_row(std::string command) {
  return HookRow{"Stop", "", "command", std::move(command), {}, std::nullopt};
}

TEST_F(WorkspaceHooks, FingerprintIsTheDigestOfTheCompactRow) {
  HookRow row{"PreToolUse", "fs_write", "process", "C:\\bin\\check \"x\"", {"-q", "\n"}, 5};
  const std::string text =
      R"({"ws":"/w/\u0001中","event":"PreToolUse","matcher":"fs_write","type":"process","command":"C:\\bin\\check \"x\"","args":["-q","\n"]})";
  EXPECT_EQ(workspace_hook_fingerprint("/w/\x01中", row),
            base::hex_encode(crypto::sha256(base::as_bytes(text))));
  HookRow other_limit = row;
  other_limit.timeout_ms = std::nullopt;
  EXPECT_EQ(workspace_hook_fingerprint("/w", row), workspace_hook_fingerprint("/w", other_limit));
  EXPECT_NE(workspace_hook_fingerprint("/w", row), workspace_hook_fingerprint("/v", row));
}

TEST_F(WorkspaceHooks, OnlyTrustedRowsRunAndAnEditUntrustsThem) {
  put_hooks(R"({"hooks":[{"event":"Stop","type":"command","command":"echo a"}]})", ws());
  EXPECT_EQ(turn_commands(ws()), std::vector<std::string>{});
  // Loading ignores trust. Finding one hook here shows that the empty turn above came from the
  // missing trust and not from a file that failed to read.
  const std::vector<HookSpec> loaded = load_workspace_hooks(ws());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].plugin, "workspace");
  EXPECT_EQ(loaded[0].workspace, canonical_path_string(ws()));

  ASSERT_TRUE(set_workspace_hook_trust(trust(), ws(), HookTrust::Trust));
  EXPECT_EQ(turn_commands(ws()), std::vector<std::string>{"echo a"});
  // A changed command is another row: untrusted until trusted again.
  put_hooks(R"({"hooks":[{"event":"Stop","type":"command","command":"echo b"}]})", ws());
  EXPECT_EQ(turn_commands(ws()), std::vector<std::string>{});
  // Only the limit changed: still trusted.
  put_hooks(R"({"hooks":[{"event":"Stop","type":"command","command":"echo a","timeoutMs":5}]})", ws());
  // Trust given to "echo a" outlasted the spell with "echo b" in the file: the edit hid the row
  // from the turn but did not erase its stored trust.
  EXPECT_EQ(turn_commands(ws()), std::vector<std::string>{"echo a"});
  // The same file in another folder is another workspace.
  put_hooks(read_file(workspace_hooks_path(ws())), dir_ / "moved");
  EXPECT_EQ(turn_commands(dir_ / "moved"), std::vector<std::string>{});

  ASSERT_TRUE(set_workspace_hook_trust(trust(), ws(), HookTrust::Distrust));
  EXPECT_EQ(turn_commands(ws()), std::vector<std::string>{});
}

TEST_F(WorkspaceHooks, ListingShowsEveryRowWithDigestAndTrust) {
  test_support::LogCapture log;
  // With no hooks file yet the listing is empty without an error, whereas trusting fails with a
  // message because there is no row to trust.
  EXPECT_TRUE(workspace_hook_rows_with_trust(trust(), ws()).empty());
  auto none = set_workspace_hook_trust(trust(), ws(), HookTrust::Trust);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "该空间当前没有声明任何钩子");

  // "stop" in lower case is not the event "Stop", so the first row can be listed but cannot run.
  // The limit of 9 belongs to the whole file.
  put_hooks(R"({"timeoutMs":9,"hooks":[{"event":"stop","type":"command","command":"x"},
              {"event":"Stop","type":"command","command":"y"}]})",
            ws());
  // Trusting succeeds although one of the two rows cannot take trust.
  ASSERT_TRUE(set_workspace_hook_trust(trust(), ws(), HookTrust::Trust));
  const auto rows = workspace_hook_rows_with_trust(trust(), ws());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].trusted);  // never runs, so never trusted
  EXPECT_TRUE(rows[1].trusted);
  const auto values = workspace_hook_rows_json(rows);
  // Comparing the dumped text pins member order and defaults: matcher and args come out empty, and
  // timeoutMs is null because the file's limit of 9 is not copied into the row.
  EXPECT_EQ(
      values[1].dump(),
      R"({"event":"Stop","matcher":"","type":"command","command":"y","args":[],"timeoutMs":null,"digest":")" +
          rows[1].digest + R"(","trusted":true})");

  // A file that cannot be parsed yields no hooks and a log line. The check stops at the colon,
  // leaving the parser's own wording free to change.
  put_hooks("{broken", ws());
  EXPECT_TRUE(load_workspace_hooks(ws()).empty());
  EXPECT_NE(log.text().find("空间钩子文件解析失败（" + ws().string() + "）："), std::string::npos)
      << log.text();
}

TEST_F(WorkspaceHooks, SavingTrustsNewRowsAndDropsTheTrustOfRemovedOnes) {
  // A row written outside the program stays untrusted when the user adds a row beside it.
  put_hooks(R"({"hooks":[{"event":"Stop","type":"command","command":"a"}]})", ws());
  // Saving compares with the rows already in the file: "a" was there untrusted and stays so, while
  // "b" is new and gains trust.
  ASSERT_TRUE(save_workspace_hooks(trust(), ws(), HooksConfig{60000, {stop_row("a"), stop_row("b")}}));
  EXPECT_EQ(turn_commands(ws()), std::vector<std::string>{"b"});
  ASSERT_TRUE(set_workspace_hook_trust(trust(), ws(), HookTrust::Trust));
  // An empty configuration removes both rows, and their trust must go with them, or a row put back
  // later by hand would run at once. The default limit of 60000 is still written out.
  ASSERT_TRUE(save_workspace_hooks(trust(), ws(), HooksConfig{}));
  EXPECT_EQ(read_file(workspace_hooks_path(ws())), "{\n  \"timeoutMs\": 60000,\n  \"hooks\": []\n}");
  EXPECT_TRUE(trust_store_read(trust()).empty());

  // A command of blanks counts as missing, and the message numbers rows from 1.
  auto refused = save_workspace_hooks(trust(), ws(), HooksConfig{60000, {stop_row(" ")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "第 1 条钩子缺少要执行的命令");
}

}  // namespace
}  // namespace agent::app
