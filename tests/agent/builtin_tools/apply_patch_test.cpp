/*
 * Runs whole patches through the apply-patch tool and checks both what it returns and what the
 * directory holds afterwards. A table gives each case a directory of its own, fills it, applies
 * the patch and reads the tree back, so a failing patch is held to what it leaves behind as well
 * as to its error text. The last test follows the target paths instead: the tool reads them out of
 * the arguments, the workspace guard judges them, and the tool step asks for approval before the
 * patch is run.
 */
#include "agent/tools/apply_patch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builtin_rig.hpp"

namespace apply_patch_test {

using agent::Json;
namespace fs = std::filesystem;

class ApplyPatch : public builtin_rig::BuiltinTest {
 protected:
  agent::ToolOutput patch(const std::string& text) { return invoke(tool_, Json{{"patch", text}}); }
  agent::ApplyPatchTool tool_;
};

// Both maps go from a path relative to the root to the file's bytes. The one for afterwards is the
// complete list of files, so a file left over or missing fails the case; an empty directory does
// not show in it.
struct Case {
  std::string name;
  std::map<std::string, std::string> before;
  std::string patch;
  std::string error;  // empty: success
  std::map<std::string, std::string> after;
};

TEST_F(ApplyPatch, Table) {
  // Operations are applied one after another and are not rolled back: when the third fails,
  // one.txt exists and del.txt is gone, hence the note in the error. Within one Update it is all
  // or nothing: g.txt keeps "b" although its first hunk matched, because the second did not. Hunks
  // run in order on the changed text, so the second may look for the B that the first put in.
  const std::vector<Case> cases = {
      {"no markers, Add creates parents; body lines without + taken whole",
       {},
       "*** Add File: sub/dir/new.txt\n+one\ntwo\n+\n",
       "",
       {{"sub/dir/new.txt", "one\ntwo\n"}}},
      {"text before the first marker ignored; spaced End Patch ends; inside Add it is content",
       {},
       "hello\n*** Begin Patch\n*** Add File: a.txt\n+x\n  *** End Patch\n*** End Patch\n*** Add File: "
       "b.txt\n+y\n",
       "",
       {{"a.txt", "x\n  *** End Patch"}}},
      {"spaced End Patch reached by the section loop ends the patch",
       {{"d.txt", "x"}},
       "*** Delete File: d.txt\n  *** End Patch  \n*** Add File: z.txt\n+z\n",
       "",
       {}},
      {"empty patch", {}, "", "apply_patch: 补丁为空或格式不可识别", {}},
      {"no marker line", {}, "just text\n", "apply_patch: 补丁为空或格式不可识别", {}},
      {"Update without hunks",
       {{"f.txt", "a\n"}},
       "*** Update File:  f.txt \n@@\n",
       "apply_patch: Update File  f.txt  无有效 hunk",
       {{"f.txt", "a\n"}}},
      {"append hunk adds a line feed first",
       {{"f.txt", "a"}},
       "*** Update File: f.txt\n+b\n+c\n",
       "",
       {{"f.txt", "a\nb\nc"}}},
      {"three x lines: two x lines found twice, overlapping",
       {{"f.txt", "x\nx\nx\n"}},
       "*** Update File: f.txt\n-x\n-x\n+y\n",
       "apply_patch: f.txt: hunk #1 的上下文在文件中出现 2 次（无法唯一定位，请补充更多上下文行）",
       {{"f.txt", "x\nx\nx\n"}}},
      {"b does not match inside abc",
       {{"f.txt", "abc\n"}},
       "*** Update File: f.txt\n-b\n+B\n",
       "apply_patch: f.txt: hunk #1 的上下文未在文件中找到",
       {{"f.txt", "abc\n"}}},
      {"second hunk sees the first's change; @@ text ignored",
       {{"f.txt", "a\nb\nc\n"}},
       "*** Update File: f.txt\n@@ anything\n a\n-b\n+B\n@@ more\n-B\n+BB\n c\n",
       "",
       {{"f.txt", "a\nBB\nc\n"}}},
      {"CRLF file kept CRLF throughout",
       {{"f.txt", "a\r\nb\nc\r\n"}},
       "*** Update File: f.txt\r\n a\r\n-b\r\n+B\r\n",
       "",
       {{"f.txt", "a\r\nB\r\nc\r\n"}}},
      {"empty line then @@ is an appending hunk",
       {{"f.txt", "a"}},
       "*** Update File: f.txt\n\n@@\n",
       "",
       {{"f.txt", "a\n"}}},
      {"byte-order mark is part of the first line",
       {{"f.txt", "\xEF\xBB\xBFstart\nnext\n"}},
       "*** Update File: f.txt\n-start\n+begin\n",
       "apply_patch: f.txt: hunk #1 的上下文未在文件中找到",
       {{"f.txt", "\xEF\xBB\xBFstart\nnext\n"}}},
      {"third of three fails: the partial note names the first two",
       {{"del.txt", "gone"}, {"f.txt", "a\n"}},
       "*** Begin Patch\n*** Add File: one.txt\n+1\n*** Delete File: del.txt\n*** Update File: "
       "f.txt\n-zzz\n+q\n"
       "*** End Patch\n",
       "apply_patch: f.txt: hunk #1 的上下文未在文件中找到（此前已应用 2 个操作：one.txt, "
       "del.txt——工作区处于部分应用"
       "状态，重放前请先核对）",
       {{"one.txt", "1"}, {"f.txt", "a\n"}}},
      {"hunk numbers restart per Update",
       {{"f.txt", "a\n"}, {"g.txt", "b\n"}},
       "*** Update File: f.txt\n-a\n+A\n*** Update File: g.txt\n-b\n+B\n@@\n-c\n+C\n",
       "apply_patch: g.txt: hunk #2 的上下文未在文件中找到（此前已应用 1 "
       "个操作：f.txt——工作区处于部分应用状态，"
       "重放前请先核对）",
       {{"f.txt", "A\n"}, {"g.txt", "b\n"}}},
      {"delete of a missing file",
       {},
       "*** Delete File: nope.txt\n",
       "apply_patch: 删 nope.txt 失败 No such file or directory (os error 2)",
       {}},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    agent::ToolContext ctx;
    // The case's own directory replaces the fixture's as root, so the relative paths in the patch
    // land there and no case sees another's files.
    ctx.roots = {dir.path()};
    for (const auto& [name, text] : c.before) builtin_rig::put(dir / name, text);
    auto out = invoke(tool_, Json{{"patch", c.patch}}, ctx);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok) << c.name << ": " << out.value.dump();
    } else {
      // The whole value is compared, so a failed call returns the error and no list of changes
      // beside it.
      EXPECT_EQ(out.value, (Json{{"error", c.error}})) << c.name;
    }
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file())
        after[fs::relative(entry.path(), dir.path()).string()] = builtin_rig::slurp(entry.path());
    }
    // This also runs for the failing cases, where it shows which changes stayed.
    EXPECT_EQ(after, c.after) << c.name;
  }
}

TEST_F(ApplyPatch, ResultListsTheChanges) {
  builtin_rig::put(dir_ / "f.txt", "a\nb\n");
  builtin_rig::put(dir_ / "d.txt", "");
  auto out = patch(
      "*** Begin Patch\n*** Add File: n.txt\n+x\n*** Update File: f.txt\n-a\n+A\n@@\n-b\n+B\n"
      "*** Delete File: d.txt\n*** End Patch");
  // The changes are listed in the patch's order, and the count is of operations, not hunks: f.txt
  // has two hunks but is one entry.
  EXPECT_EQ(out.value.dump(),
            R"({"changed":[{"op":"add","path":"n.txt"},{"op":"update","path":"f.txt","hunks":2},)"
            R"({"op":"delete","path":"d.txt"}],"count":3})");
  // A patch that is not a string is answered as if it were absent.
  EXPECT_EQ(invoke(tool_, Json{{"patch", 1}}).value, (Json{{"error", "apply_patch: 'patch' is required"}}));
}

// Before the tool step runs the patch, the workspace guard sees every target path of it: one
// outside the work root holds the call for approval, naming that path.
TEST_F(ApplyPatch, TargetsOutsideTheRootAskApproval) {
  const Json outside{{"patch",
                      "*** Begin Patch\n*** Add File: in.txt\n+x\n*** Add File: ../outside.txt\n+y\n"
                      "*** End Patch\n"}};
  // The paths come in the patch's order and as spelled there; resolving them against the root is
  // left to the guard.
  EXPECT_EQ(tool_.write_paths(outside), (std::vector<std::string>{"in.txt", "../outside.txt"}));
  const auto decision = workspace_guard(tool_, outside);
  EXPECT_TRUE(std::holds_alternative<agent::GuardDecision::NeedApproval>(decision));
  // The spelling and where the write lands.
  const std::string lands =
      "（实际写到：" + (fs::weakly_canonical(dir_.path().parent_path()) / "outside.txt").string() + "）";
  // The added part gives the resolved place because "../outside.txt" does not say where it leads.
  // The parent is made canonical since the temporary directory may itself be reached through a
  // symbolic link.
  EXPECT_EQ(decision.reason(),
            "工具「apply_patch」写入工作目录之外的路径「../outside.txt」，需要人工审批" + lands);

  // Deleting counts as writing. The patch is not run here: the helper asks the tool for its paths
  // and the guard for a decision, so the system's file is not touched.
  EXPECT_EQ(workspace_guard(tool_, Json{{"patch", "*** Delete File: /etc/hosts\n"}}).reason(),
            "工具「apply_patch」写入工作目录之外的路径「/etc/hosts」，需要人工审批");
  EXPECT_EQ(workspace_guard(tool_, Json{{"patch", "*** Update File: /tmp/x\n-a\n+b\n"}}).reason(),
            "工具「apply_patch」写入工作目录之外的路径「/tmp/x」，需要人工审批");
  // The paths alone decide, so it does not matter that c.txt does not exist.
  EXPECT_TRUE(workspace_guard(tool_, Json{{"patch", "*** Add File: a/b.txt\n+x\n*** Delete File: c.txt\n"}})
                  .is_allow());
  // Through the real tool step: the approval is asked naming that path, and nothing is written
  // when it is refused.
  const auto events = through_tool_step("apply_patch", outside);
  // One approval is asked for the call, and it names the path outside and not in.txt.
  EXPECT_EQ(approval_reasons(events),
            std::vector<std::string>{
                "工具「apply_patch」写入工作目录之外的路径「../outside.txt」，需要人工审批" + lands});
  EXPECT_TRUE(result_of(events)["error"].get<std::string>().starts_with("denied: "));
  // A refusal covers the whole call, so the file inside the root is not written either.
  EXPECT_FALSE(fs::exists(dir_ / "in.txt"));
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "outside.txt"));
  // A patch that does not parse writes nothing; the call fails on its own.
  EXPECT_TRUE(tool_.write_paths(Json{{"patch", "*** Update File: x\n"}}).empty());
}

}  // namespace apply_patch_test
