/*
 * Runs the read, write, edit and remove tools on real files in the test's own directory and checks
 * both the JSON they return and what is left on disk. Relative paths are resolved against that
 * directory, and messages carry the full path. Most tests call a tool directly through invoke or
 * error_of; two also send a call through the whole tool step and read the events it gives, to see
 * whether approval was asked. Refusals are compared word for word where the text is fixed, so
 * changing a message means changing it here too.
 */
#include "agent/tools/fs_tools.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "builtin_rig.hpp"

namespace fs_tools_test {

using agent::Json;
namespace fs = std::filesystem;

// The tools are members, so a test can call them without setup; gtest builds a new fixture for
// each test, and no tool is carried over to the next.
class FsTools : public builtin_rig::BuiltinTest {
 protected:
  agent::FsReadTool read_;
  agent::FsWriteTool write_;
  agent::FsEditTool edit_;
  agent::FsRemoveTool remove_;
};

TEST_F(FsTools, ReadLimits) {
  builtin_rig::put(dir_ / "ten.txt", "0123456789");
  builtin_rig::put(dir_ / "big.txt", std::string(10000, 'a'));
  builtin_rig::put(dir_ / "empty.txt", "");
  struct Case {
    std::string file;
    Json max;  // null: not given
    std::uint64_t bytes, total;
    bool truncated;
  };
  // A limit of 0 is raised to 1. A negative number, a fraction or a text falls back to the default
  // of 4096. So do 100.0 and 1e3: they are whole in value, but the JSON parser stores them as
  // floating point, and only integers count.
  const std::vector<Case> cases = {
      {"ten.txt", nullptr, 10, 10, false},
      {"big.txt", 100, 100, 10000, true},
      {"ten.txt", 10, 10, 10, false},
      {"ten.txt", 0, 1, 10, true},
      {"big.txt", -5, 4096, 10000, true},
      {"big.txt", 2.5, 4096, 10000, true},
      {"big.txt", Json::parse("100.0"), 4096, 10000, true},
      {"big.txt", Json::parse("1e3"), 4096, 10000, true},
      {"big.txt", "100", 4096, 10000, true},
      {"empty.txt", nullptr, 0, 0, false},
  };
  for (const auto& c : cases) {
    Json args{{"path", c.file}};
    // A null in the table leaves the key out, so these rows test an absent limit and not an
    // explicit null.
    if (!c.max.is_null()) args["max_bytes"] = c.max;
    auto out = invoke(read_, args);
    // Stops here on failure, because the fields read below belong to a successful result.
    ASSERT_TRUE(out.ok) << args.dump();
    EXPECT_EQ(out.value["path"], (dir_ / c.file).string());
    EXPECT_EQ(out.value["bytes"], c.bytes) << args.dump();
    EXPECT_EQ(out.value["total_bytes"], c.total) << args.dump();
    EXPECT_EQ(out.value["truncated"], c.truncated) << args.dump();
    // Text size equals the byte count only because these files are plain ASCII; a character cut at
    // the limit changes the size, as the next test shows.
    EXPECT_EQ(out.value["text"].get<std::string>().size(), c.bytes) << args.dump();
  }
}

TEST_F(FsTools, ReadCutCharacterIsOneReplacement) {
  builtin_rig::put(dir_ / "zh.txt", "a中文");  // 中 is three bytes
  // Three bytes take in "a" and the first two of the three bytes of 中. That broken rest becomes
  // one U+FFFD, the bytes EF BF BD, and not one for each byte.
  auto out = invoke(read_, Json{{"path", "zh.txt"}, {"max_bytes", 3}});
  EXPECT_EQ(out.value["text"], "a\xEF\xBF\xBD");
  EXPECT_EQ(out.value["truncated"], true);
}

TEST_F(FsTools, ReadRefusals) {
  fs::create_directories(dir_ / "sub");
  const std::string root = dir_.path().string();
  EXPECT_EQ(error_of(read_, Json::object()), "fs_read: 'path' is required");
  EXPECT_EQ(
      error_of(read_, Json{{"path", "sub"}}),
      "fs_read: 路径是目录，不是文件：" + root + "/sub（读技能正文读其下 SKILL.md；列目录内容用 glob）");
  // An empty path counts as given: it resolves to the root itself, hence the slash at the end, and
  // is refused as a directory and not as missing.
  EXPECT_EQ(error_of(read_, Json{{"path", ""}}),
            "fs_read: 路径是目录，不是文件：" + root + "/（读技能正文读其下 SKILL.md；列目录内容用 glob）");
  EXPECT_EQ(error_of(read_, Json{{"path", "nope.txt"}}),
            "fs_read: 文件不存在：" + root + "/nope.txt（记忆/索引类文件读不到即代表尚无内容，不必重试）");
}

// A FIFO without a writer would block an ordinary open for ever; the tool answers at once. The
// bounds are hang guards: an open that blocked would never answer.
TEST_F(FsTools, ReadOfFifoOrDeviceIsRefusedAtOnce) {
  // Must succeed before going on, since without the FIFO the calls below would only report a
  // missing file.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(read_, Json{{"path", "pipe"}}), "fs_read: 不是普通文件");
  EXPECT_LT(tools_rig::elapsed_ms(start), 90000);
  // The same through the real tool step: no approval, the refusal as the call's result.
  const auto step_start = std::chrono::steady_clock::now();
  const auto events = through_tool_step("fs_read", Json{{"path", "pipe"}});
  EXPECT_LT(tools_rig::elapsed_ms(step_start), 90000);
  EXPECT_TRUE(approval_reasons(events).empty());
  // In the tool step the same refusal text arrives as an object with an "error" key.
  EXPECT_EQ(result_of(events), (Json{{"error", "fs_read: 不是普通文件"}}));
  // A device that never reaches its end: reading it whole would not finish, so the kind of file
  // has to be checked, not just the open made non-blocking.
  EXPECT_EQ(error_of(read_, Json{{"path", "/dev/zero"}}), "fs_read: 不是普通文件");
}

TEST_F(FsTools, WriteCreatesParentsAndKeepsTargetOnRefusal) {
  // Neither a nor a/b exists yet. The count is in bytes, not characters: two characters of three
  // bytes each give 6.
  auto out = invoke(write_, Json{{"path", "a/b/c.txt"}, {"content", "中文"}});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value, (Json{{"path", (dir_ / "a/b/c.txt").string()}, {"bytes", 6}}));
  EXPECT_EQ(builtin_rig::slurp(dir_ / "a/b/c.txt"), "中文");

  const std::string refused =
      "fs_write: 'content' is required（缺失或不是字符串——拒绝执行，以免清空目标文件）";
  EXPECT_EQ(error_of(write_, Json{{"path", "a/b/c.txt"}, {"content", nullptr}}), refused);
  EXPECT_EQ(error_of(write_, Json{{"path", "a/b/c.txt"}}), refused);
  // Both refusals came before the target was touched; a tool that opened it for writing first
  // would have emptied it.
  EXPECT_EQ(builtin_rig::slurp(dir_ / "a/b/c.txt"), "中文");
  EXPECT_EQ(error_of(write_, Json{{"content", "x"}}), "fs_write: 'path' is required");

  // An empty string is valid content and does empty the file; only an absent or non-string value
  // is refused.
  EXPECT_TRUE(invoke(write_, Json{{"path", "a/b/c.txt"}, {"content", ""}}).ok);
  EXPECT_EQ(builtin_rig::slurp(dir_ / "a/b/c.txt"), "");
}

TEST_F(FsTools, WriteOntoADirectoryFailsWithoutLeftovers) {
  fs::create_directories(dir_ / "d");
  // Only the prefix is compared, as the rest of the message is not fixed by this test.
  const std::string error = error_of(write_, Json{{"path", "d"}, {"content", "x"}});
  EXPECT_TRUE(error.starts_with("fs_write: ")) << error;
  // Looks at the root alone, the folder that holds d, where a temporary file made beside the
  // target would remain.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".zel-tmp-")) << entry.path();
}

TEST_F(FsTools, RemoveFilesAndLinksButNotDirectories) {
  builtin_rig::put(dir_ / "target.txt", "keep");
  fs::create_symlink(dir_ / "target.txt", dir_ / "link");
  auto out = invoke(remove_, Json{{"path", "link"}});
  EXPECT_EQ(out.value, (Json{{"path", (dir_ / "link").string()}, {"removed", true}}));
  // is_symlink looks at the link itself, so it would still be true for a link whose target is
  // gone; exists would not tell the two apart.
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(builtin_rig::slurp(dir_ / "target.txt"), "keep");

  fs::create_directories(dir_ / "d");
  fs::create_directory_symlink(dir_ / "d", dir_ / "dlink");
  const std::string root = dir_.path().string();
  EXPECT_EQ(error_of(remove_, Json{{"path", "d"}}),
            "fs_remove: 路径是目录，不是文件：" + root + "/d（本工具仅删单个文件；目录级清理用终端）");
  EXPECT_TRUE(invoke(remove_, Json{{"path", "dlink"}}).ok);  // a link to a directory is no directory
  // Removing the link must leave the directory it pointed to.
  EXPECT_TRUE(fs::is_directory(dir_ / "d"));
  EXPECT_EQ(error_of(remove_, Json{{"path", "gone"}}),
            "fs_remove: 文件不存在：" + root + "/gone（已被删除即无需再删）");
  EXPECT_TRUE(invoke(remove_, Json{{"path", "target.txt"}}).ok);
  EXPECT_FALSE(fs::exists(dir_ / "target.txt"));
}

TEST_F(FsTools, EditTable) {
  // The path is the same for each row and is added in the loop. after is checked for refusals too,
  // where it equals before: a refused edit leaves the file as it was.
  struct Case {
    std::string name, before;
    Json args;          // path is added
    std::string error;  // empty: success
    std::string after;
    std::uint64_t replaced = 1;
  };
  // Matches are counted from left to right without overlap: "aaaa" holds "aa" at 0 and 2, so 2 and
  // not 3, while "aaa" holds it once and becomes "ba". An absent new_string counts as empty and
  // deletes the match. Line endings are compared byte for byte. In the last row the scan goes on
  // after the inserted "aa"; rescanning it would find "a" again without end.
  const std::vector<Case> cases = {
      {"aa twice in aaaa",
       "aaaa",
       {{"old_string", "aa"}, {"new_string", "b"}},
       "fs_edit: old_string 命中 2 处（不唯一）；请扩大上下文或用 replace_all",
       "aaaa"},
      {"aa all in aaaa",
       "aaaa",
       {{"old_string", "aa"}, {"new_string", "b"}, {"replace_all", true}},
       "",
       "bb",
       2},
      {"aa once in aaa", "aaa", {{"old_string", "aa"}, {"new_string", "b"}}, "", "ba"},
      {"replace_all as text counts false",
       "aaaa",
       {{"old_string", "aa"}, {"new_string", "b"}, {"replace_all", "true"}},
       "fs_edit: old_string 命中 2 处（不唯一）；请扩大上下文或用 replace_all",
       "aaaa"},
      {"same strings",
       "x",
       {{"old_string", "q"}, {"new_string", "q"}},
       "fs_edit: old_string 与 new_string 相同",
       "x"},
      {"absent old", "x", {{"new_string", ""}}, "fs_edit: 'old_string' 不能为空", "x"},
      {"absent new deletes", "abc", {{"old_string", "b"}}, "", "ac"},
      {"all with one", "abc", {{"old_string", "b"}, {"new_string", "B"}, {"replace_all", true}}, "", "aBc"},
      {"CRLF against LF",
       "a\r\nb",
       {{"old_string", "a\nb"}, {"new_string", "x"}},
       "fs_edit: 未找到 old_string",
       "a\r\nb"},
      {"empty file", "", {{"old_string", "a"}, {"new_string", "b"}}, "fs_edit: 未找到 old_string", ""},
      {"not UTF-8",
       "a\xff",
       {{"old_string", "a"}, {"new_string", "b"}},
       "fs_edit: 读取失败 stream did not contain valid UTF-8",
       "a\xff"},
      {"inserted text not rescanned",
       "ab",
       {{"old_string", "a"}, {"new_string", "aa"}, {"replace_all", true}},
       "",
       "aab"},
  };
  for (const auto& c : cases) {
    // Written anew for each row, so no row depends on the edit before it.
    builtin_rig::put(dir_ / "f.txt", c.before);
    Json args = c.args;
    args["path"] = "f.txt";
    auto out = invoke(edit_, args);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok) << c.name << out.value.dump();
      EXPECT_EQ(out.value, (Json{{"path", (dir_ / "f.txt").string()}, {"replaced", c.replaced}})) << c.name;
    } else {
      EXPECT_EQ(out.value, (Json{{"error", c.error}})) << c.name;
    }
    EXPECT_EQ(builtin_rig::slurp(dir_ / "f.txt"), c.after) << c.name;
  }
  // none.txt does not exist, yet the answer is about old_string: the arguments are checked before
  // the file is looked for.
  EXPECT_EQ(error_of(edit_, Json{{"path", "none.txt"}, {"old_string", ""}}),
            "fs_edit: 'old_string' 不能为空");
}

// As the tool step will prepare it: a write through a link below the root that leads to /tmp is
// held for approval with the path as the model wrote it and where the write lands.
TEST_F(FsTools, WriteThroughALinkOutOfTheRootAsksApproval) {
  // By its spelling tmp_link/x.txt lies below the root; only following the link shows that the
  // write lands in /tmp.
  fs::create_directory_symlink("/tmp", dir_ / "tmp_link");
  // Asks only for the decision; nothing is written by this call.
  const auto decision = workspace_guard(write_, Json{{"path", "tmp_link/x.txt"}, {"content", "x"}});
  EXPECT_TRUE(std::holds_alternative<agent::GuardDecision::NeedApproval>(decision));
  EXPECT_EQ(decision.reason(),
            "工具「fs_write」写入工作目录之外的路径「tmp_link/x.txt」，需要人工审批（实际写到：/tmp/x.txt）");
  // A path that stays below the root is allowed without approval, even though its folder does not
  // exist yet.
  EXPECT_TRUE(workspace_guard(write_, Json{{"path", "in/x.txt"}, {"content", "x"}}).is_allow());
  // Through the real tool step: the approval is asked and, refused, nothing reaches /tmp.
  const std::string name = "tv-link-" + std::to_string(::getpid()) + ".txt";
  const auto events = through_tool_step("fs_write", Json{{"path", "tmp_link/" + name}, {"content", "x"}});
  // Exactly one approval is expected, naming both the path as given and the real target.
  EXPECT_EQ(approval_reasons(events),
            std::vector<std::string>{"工具「fs_write」写入工作目录之外的路径「tmp_link/" + name +
                                     "」，需要人工审批（实际写到：/tmp/" + name + "）"});
  EXPECT_TRUE(result_of(events)["error"].get<std::string>().starts_with("denied: "));
  EXPECT_FALSE(fs::exists("/tmp/" + name));
}

}  // namespace fs_tools_test
