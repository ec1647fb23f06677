// A custom command opened in the editor and saved unchanged writes the same file: the empty line
// the writer puts after the front matter is not handed to the editor as part of the body.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_command_edit_test {
namespace {

using dispatch_rig::DispatchRig;

base::Json listed_command(DispatchRig& rig, const std::string& name) {
  const base::Json list = DispatchRig::parse(rig.request(R"({"cmd":"commands_list"})"));
  for (const auto& row : list["data"]["commands"])
    if (row["name"] == name) return row;
  return base::Json();
}

TEST(DispatchCommandEdit, ABodySavedUnchangedFromTheEditorWritesTheSameFile) {
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"plain", "第一行\n第二行"},
      {"typed with a blank first line", "\n空行之后的正文"},
      {"empty", ""},
      {"two blank lines first", "\n\n两行空行之后"},
      {"a --- line inside", "上\n---\n下"},
      {"a --- line first", "---\n以分隔线开头"},
      {"a --- line last", "正文\n---"},
      {"white space only", "  \n\t"},
  };
  for (const auto& c : cases) {
    DispatchRig rig;
    base::Json save = {{"cmd", "commands_save"},
                       {"name", "review"},
                       {"description", "评审"},
                       {"skills", base::Json::array()},
                       {"body", c.body}};
    ASSERT_EQ(DispatchRig::parse(rig.request(save.dump()))["ok"], true) << c.what;
    const auto file = rig.root() / "data" / "commands" / "review.md";
    const std::string first = test_support::read_file(file);
    EXPECT_EQ(first, "---\ndescription: 评审\n---\n\n" + c.body) << c.what;
    for (int round = 0; round < 3; ++round) {
      const base::Json row = listed_command(rig, "review");
      ASSERT_TRUE(row.is_object()) << c.what;
      EXPECT_EQ(row["body"], c.body) << c.what << " round " << round;
      save["body"] = row["body"];
      ASSERT_EQ(DispatchRig::parse(rig.request(save.dump()))["ok"], true) << c.what;
      EXPECT_EQ(test_support::read_file(file), first) << c.what << " round " << round;
    }
  }
}

// A file written by hand (no empty line after the front matter, CRLF line ends, nothing after the
// front matter) is written once by the editor's save and stays as that save wrote it.
TEST(DispatchCommandEdit, AHandWrittenFileSavedFromTheEditorStaysAsTheFirstSaveWroteIt) {
  const std::string files[] = {
      "---\ndescription: 评审\n---",
      "---\ndescription: 评审\n---\n",
      "---\ndescription: 评审\n---\n正文",
      "---\r\ndescription: 评审\r\n---\r\n\r\n正文\r\n\r\n第二段",
  };
  for (const auto& text : files) {
    DispatchRig rig;
    const auto file = rig.root() / "data" / "commands" / "review.md";
    std::filesystem::create_directories(file.parent_path());
    test_support::write_file(file, text);
    base::Json row = listed_command(rig, "review");
    ASSERT_TRUE(row.is_object()) << base::Json(text).dump();
    base::Json save = {{"cmd", "commands_save"},
                       {"name", "review"},
                       {"description", row["description"]},
                       {"skills", base::Json::array()},
                       {"body", row["body"]}};
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(DispatchRig::parse(rig.request(save.dump()))["ok"], true) << base::Json(text).dump();
      const std::string saved = test_support::read_file(file);
      row = listed_command(rig, "review");
      EXPECT_EQ(row["body"], save["body"]) << base::Json(text).dump() << " round " << round;
      EXPECT_EQ(saved, "---\ndescription: 评审\n---\n\n" + save["body"].get<std::string>())
          << base::Json(text).dump();
    }
  }
}

}  // namespace
}  // namespace agent::app::dispatch_command_edit_test
