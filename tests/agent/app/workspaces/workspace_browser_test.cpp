// Revealing workspace paths and opening workspace folders through the desktop's file manager.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/workspaces/workspace_browser.hpp"
#include "agent/app/workspaces/workspace_rig.hpp"

namespace agent::app {
namespace {

using workspace_rig::write_file;
namespace fs = std::filesystem;

class RecordingBrowser final : public WorkspaceBrowser {
 public:
  base::Status open_folder(const fs::path& folder) override { return note("open " + folder.string()); }
  base::Status show_item(const fs::path& file) override { return note("show " + file.string()); }
  std::vector<std::string> calls;
  bool refuse = false;

 private:
  base::Status note(std::string call) {
    // Recorded before the refusal, so a refused call still appears in the list.
    calls.push_back(std::move(call));
    if (refuse) return base::fail("program not found");
    return {};
  }
};

class WorkspaceBrowserTest : public workspace_rig::LoadedWorkspaceRig {
 protected:
  void SetUp() override {
    LoadedWorkspaceRig::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would run on a half-built rig.
    if (HasFatalFailure()) return;
    write_file(default_folder() / "docs" / "a b.md", "x");
    // The path "etc" looks as if it were inside the workspace, but it resolves to /etc.
    fs::create_directory_symlink("/etc", default_folder() / "etc");
    // Reveal hands over resolved paths, so the expected ones are built from the canonical folder.
    ws_ = fs::canonical(default_folder()).string();
  }
  RecordingBrowser browser_;
  std::string ws_;
};

TEST_F(WorkspaceBrowserTest, FilesAreShownInTheirFolderAndFoldersOpened) {
  // A backslash counts as a separator, and the space in the file name is kept: "docs\a b.md" is
  // shown as docs/a b.md.
  EXPECT_EQ(
      reveal_workspace_path_in_explorer(*registry_, &browser_, "default", std::string_view("docs\\a b.md"))
          .value()
          .dump(),
      R"({"revealed":true})");
  ASSERT_TRUE(reveal_workspace_path_in_explorer(*registry_, &browser_, "default", std::string_view("docs")));
  // A blank path stands for the workspace folder itself.
  ASSERT_TRUE(reveal_workspace_path_in_explorer(*registry_, &browser_, "default", std::string_view(" ")));
  EXPECT_EQ(browser_.calls, (std::vector<std::string>{"show " + ws_ + "/docs/a b.md", "open " + ws_ + "/docs",
                                                      "open " + ws_}));
}

TEST_F(WorkspaceBrowserTest, Refusals) {
  EXPECT_EQ(reveal_workspace_path_in_explorer(*registry_, &browser_, "default", std::string_view("etc"))
                .error()
                .text,
            "路径越出工作空间");
  EXPECT_EQ(reveal_workspace_path_in_explorer(*registry_, &browser_, "nope", std::nullopt).error().text,
            "workspace 'nope'");
  EXPECT_EQ(open_workspace_folder_in_explorer(*registry_, &browser_, "nope").error().text,
            "workspace 'nope'");
  // None of the refusals above reached the file manager.
  EXPECT_TRUE(browser_.calls.empty());
  // From here on the lookup succeeds and the file manager itself fails; its text is kept behind
  // the common prefix.
  browser_.refuse = true;
  auto failed = reveal_workspace_path_in_explorer(*registry_, &browser_, "default", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AppErrorKind::BadRequest);
  EXPECT_EQ(failed.error().text, "无法打开文件浏览器：program not found");

  // Without a file manager the workspace and the path are still looked up first.
  EXPECT_EQ(open_workspace_folder_in_explorer(*registry_, nullptr, "nope").error().text, "workspace 'nope'");
  EXPECT_EQ(
      reveal_workspace_path_in_explorer(*registry_, nullptr, "default", std::string_view("etc")).error().text,
      "路径越出工作空间");
  // Both functions must answer a null browser with the same error once their lookups have passed.
  for (auto outcome : {open_workspace_folder_in_explorer(*registry_, nullptr, "default"),
                       reveal_workspace_path_in_explorer(*registry_, nullptr, "default", std::nullopt)}) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, AppErrorKind::BadRequest);
    EXPECT_EQ(outcome.error().text, "无法打开文件浏览器：没有可用的文件管理器");
  }
}

TEST_F(WorkspaceBrowserTest, OpeningTheFolderUsesTheStoredPathEvenWhenGone) {
  fs::remove_all(default_folder());
  // Opening passes on the stored path without resolving it, so a deleted folder still reaches the
  // file manager. Reveal has to resolve the path first and fails.
  EXPECT_EQ(open_workspace_folder_in_explorer(*registry_, &browser_, "default").value(),
            (base::Json{{"opened", default_folder().string()}}));
  EXPECT_EQ(browser_.calls, std::vector<std::string>{"open " + default_folder().string()});
  EXPECT_EQ(reveal_workspace_path_in_explorer(*registry_, &browser_, "default", std::nullopt).error().text,
            "工作空间目录不存在或无法访问");
}

}  // namespace
}  // namespace agent::app
