// The workspace commands: the search limits and the workspace a session names, the registry
// commands' refusals, the folder picker (chosen, cancelled, failing), the directory listing's path
// checks, the reveal in the file manager and a worker that fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_connectors_rig.hpp"
#include "agent/app/protocol/workspace_commands.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "agent/app/workspaces/workspace_methods.hpp"

namespace agent::app::dispatch_workspace_test {
namespace {

using dispatch_connectors_rig::ConnectorsRig;
using dispatch_connectors_rig::write_text;
namespace fs = std::filesystem;
namespace p = protocol;

// Sends the workspace commands through a rig as typed requests and checks the JSON or the
// `AppError` that comes back. gtest builds the fixture anew for each test, so a folder, a cleared
// pointer or a queued dialog answer in one test does not reach the next. Tests that need files
// call `add_project` first, which also makes "proj" the current workspace. Order matters after
// that: a search that names no session runs in whichever workspace was added or selected last.
class DispatchWorkspace : public ::testing::Test {
 protected:
  // A local workspace "proj" with `files` files named f<i>.txt, made current.
  std::string add_project(int files) {
    // Some tests build this path again from `rig_.dir` and name `f0.txt` directly, so the folder
    // name and the numbering from 0 must stay as they are.
    const fs::path folder = rig_.dir.path() / "proj";
    for (int i = 0; i < files; ++i) write_text(folder / ("f" + std::to_string(i) + ".txt"), "x");
    // Needed when `files` is 0, as the loop then wrote nothing; a folder that already exists is
    // left as it is.
    fs::create_directories(folder);
    base::Json listing = rig_.ok(p::AddLocalWorkspace{folder.string(), "proj"});
    // The id is taken from the listing that the add command itself answers. If no entry matches,
    // the failure is recorded but the test goes on with an empty id.
    for (const auto& entry : listing["workspaces"])
      if (entry["name"] == "proj") return entry["id"].get<std::string>();
    ADD_FAILURE() << listing.dump();
    return {};
  }
  ConnectorsRig rig_;
};

// A folder the agent cannot write is added with a word saying so; a writable one without. (A
// process of the superuser may write in any folder: it is told nothing.)
TEST_F(DispatchWorkspace, AReadOnlyFolderIsAddedWithAWord) {
  const fs::path open_folder = rig_.dir.path() / "open";
  const fs::path shut_folder = rig_.dir.path() / "shut";
  fs::create_directories(open_folder);
  fs::create_directories(shut_folder);
  // Mode 0555: the folder can still be entered and listed, only writing is denied.
  fs::permissions(shut_folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const base::Json open = rig_.ok(p::AddLocalWorkspace{open_folder.string(), "open"});
  EXPECT_FALSE(open.contains("note")) << open.dump();
  const base::Json shut = rig_.ok(p::AddLocalWorkspace{shut_folder.string(), "shut"});
  if (::geteuid() == 0) {
    EXPECT_FALSE(shut.contains("note")) << shut.dump();
  } else {
    // `value` with a default turns a missing note into an empty string, so its absence fails the
    // comparison instead of throwing.
    EXPECT_EQ(shut.value("note", ""), std::string(kReadOnlyWorkspaceNote)) << shut.dump();
  }
  bool listed = false;
  for (const auto& entry : shut["workspaces"]) listed = listed || entry["name"] == "shut";
  EXPECT_TRUE(listed) << shut.dump();
  // Reached even when a check above failed, since `EXPECT_` does not end the test.
  fs::permissions(shut_folder, fs::perms::owner_all);
}

TEST_F(DispatchWorkspace, SearchLimitsDefaultClampAndCap) {
  // All 230 names contain "f" and 230 is above the highest expected count, so the limit alone
  // decides how many hits come back.
  add_project(230);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t hits;
  };
  // No limit gives 80, 0 is raised to 1, 5 is kept, and 5000 is cut to 200.
  for (const Case& c : {Case{std::nullopt, 80}, Case{0, 1}, Case{5, 5}, Case{5000, 200}}) {
    base::Json found = rig_.ok(p::SearchWorkspaceFiles{"f", c.limit, std::nullopt});
    EXPECT_EQ(found["files"].size(), c.hits) << (c.limit ? std::to_string(*c.limit) : "none");
  }
}

TEST_F(DispatchWorkspace, SearchFollowsTheSessionsWorkspaceElseTheCurrentOne) {
  const std::string proj = add_project(1);
  std::string default_folder;
  const base::Json listing = rig_.ok(p::ListWorkspaces{});
  for (const auto& entry : listing["workspaces"])
    if (entry["id"] == "default") default_folder = entry["path"].get<std::string>();
  ASSERT_FALSE(default_folder.empty());
  // This name does not contain "f0" and no project file contains "only-default", so each query can
  // hit in one of the two workspaces only.
  write_text(fs::path(default_folder) / "only-default.md", "x");
  // A session that does not exist names no workspace: the current one (proj) is searched.
  for (const char* session : {"none-such"}) {
    base::Json found = rig_.ok(p::SearchWorkspaceFiles{"f0", std::nullopt, std::string(session)});
    ASSERT_EQ(found["files"].size(), 1u) << session;
    EXPECT_EQ(found["files"][0]["path"], "f0.txt");
  }
  // Selecting without an id selects "default"; the search then runs there.
  base::Json selected = rig_.ok(p::SelectWorkspace{std::nullopt});
  EXPECT_EQ(selected["current"]["id"], "default");
  // The two searches belong together: the first shows that the default folder is searched now, the
  // second that the project no longer is.
  EXPECT_EQ(rig_.ok(p::SearchWorkspaceFiles{"only-default", std::nullopt, std::nullopt})["files"].size(), 1u);
  EXPECT_EQ(rig_.ok(p::SearchWorkspaceFiles{"f0", std::nullopt, std::nullopt})["files"].size(), 0u);
  (void)proj;
}

TEST_F(DispatchWorkspace, WithoutARegistryEveryCommandAnswersNotEnabled) {
  rig_.app->workspace_methods.registry = nullptr;
  // The session, "a.md" and the other arguments do not matter here: a missing registry gives the
  // same refusal for all five commands, not a "not found" for one of them.
  for (const AppError& error :
       {rig_.error(p::SearchWorkspaceFiles{"x", std::nullopt, std::string("no-session")}),
        rig_.error(p::ListWorkspaces{}), rig_.error(p::ListWorkspaceDir{"default", std::nullopt}),
        rig_.error(p::RevealWorkspacePath{"default", std::nullopt}),
        rig_.error(p::ReadWorkspaceFile{"default", "a.md", std::nullopt})}) {
    EXPECT_EQ(error, (AppError{AppErrorKind::BadRequest, "工作空间未启用"}));
  }
}

TEST_F(DispatchWorkspace, RegistryRefusalsPassThrough) {
  EXPECT_EQ(rig_.error(p::RemoveWorkspace{"default"}),
            (AppError{AppErrorKind::BadRequest, "内置默认空间不能移除"}));
  EXPECT_EQ(rig_.error(p::RemoveWorkspace{"nope"}), (AppError{AppErrorKind::NotFound, "workspace 'nope'"}));
  EXPECT_EQ(rig_.error(p::CreateWorkspace{""}).text, "工作空间名称不能为空");
  // Listed again after the refusals to show that they changed nothing: the built-in workspace is
  // still there and no unnamed one was added.
  base::Json listing = rig_.ok(p::ListWorkspaces{});
  ASSERT_EQ(listing["workspaces"].size(), 1u);
  EXPECT_EQ(listing["workspaces"][0]["id"], "default");
}

TEST_F(DispatchWorkspace, FolderPickerChosenCancelledAndFailing) {
  // One answer is queued for each of the first four picks, in the order they are used: a path, an
  // empty choice, a failed result and a thrown exception.
  rig_.dialogs->answers.push_back([] { return DialogChoice(std::vector<fs::path>{"/home/ann/proj"}); });
  rig_.dialogs->answers.push_back([] { return DialogChoice(); });
  rig_.dialogs->answers.push_back([]() -> base::Result<DialogChoice> { return base::fail("no display"); });
  rig_.dialogs->answers.push_back(
      []() -> base::Result<DialogChoice> { throw std::runtime_error("dialog died"); });
  EXPECT_EQ(rig_.ok(p::PickLocalDirectory{}).dump(), R"({"picked":"/home/ann/proj"})");
  // Cancelling is a success with a null path, so a caller can tell it from a dialog that failed.
  EXPECT_EQ(rig_.ok(p::PickLocalDirectory{}).dump(), R"({"picked":null})");
  // The dialog's own failure is passed on in its words; a task that failed itself carries the prefix.
  EXPECT_EQ(rig_.error(p::PickLocalDirectory{}), (AppError{AppErrorKind::BadRequest, "no display"}));
  EXPECT_EQ(rig_.error(p::PickLocalDirectory{}),
            (AppError{AppErrorKind::BadRequest, "文件夹选择任务失败：dialog died"}));
  EXPECT_EQ(rig_.dialogs->titles, std::vector<std::string>(4, "选择工作空间文件夹"));
  // Cleared only after the titles were compared, so the fifth pick, which has no dialog to open,
  // does not count among the four.
  rig_.app->dialogs = nullptr;
  EXPECT_EQ(rig_.error(p::PickLocalDirectory{}),
            (AppError{AppErrorKind::BadRequest, "文件夹选择任务失败：文件对话框不可用"}));
}

TEST_F(DispatchWorkspace, DirectoryListingChecksThePath) {
  const std::string proj = add_project(1);
  // Made after the workspace was added, so the listing has to read the folder when asked; with
  // `f0.txt` that makes two entries.
  fs::create_directories(rig_.dir.path() / "proj" / "sub");
  base::Json root = rig_.ok(p::ListWorkspaceDir{proj, std::nullopt});
  ASSERT_EQ(root["entries"].size(), 2u);
  EXPECT_EQ(root["entries"][0]["name"], "sub");  // folders first
  // Refused for the form of the path: the answer speaks of the ".." component, not of a missing
  // folder.
  EXPECT_EQ(rig_.error(p::ListWorkspaceDir{proj, std::string("../x")}),
            (AppError{AppErrorKind::BadRequest, "路径不允许 . 或 .. 分量"}));
  // `f0.txt` exists, so this reaches the check of what kind of entry the path names.
  EXPECT_EQ(rig_.error(p::ListWorkspaceDir{proj, std::string("f0.txt")}),
            (AppError{AppErrorKind::BadRequest, "路径不是目录"}));
  base::Json text = rig_.ok(p::ReadWorkspaceFile{proj, "f0.txt", std::nullopt});
  EXPECT_EQ(text,
            ConnectorsRig::json(R"({"content":"x","is_binary":false,"truncated":false,"total_bytes":1})"));
}

TEST_F(DispatchWorkspace, RevealShowsAFileAndOpensAFolder) {
  const std::string proj = add_project(1);
  // Canonical, because the expected strings are compared exactly and a temporary directory may lie
  // behind a symbolic link.
  const fs::path folder = fs::canonical(rig_.dir.path() / "proj");
  EXPECT_EQ(rig_.ok(p::RevealWorkspacePath{proj, std::string("f0.txt")}).dump(), R"({"revealed":true})");
  EXPECT_EQ(rig_.ok(p::RevealWorkspacePath{proj, std::nullopt}).dump(), R"({"revealed":true})");
  // Comparing the whole vector also fixes the order and rules out extra calls: a file is shown,
  // and no path opens the workspace's own folder.
  EXPECT_EQ(rig_.files->calls(),
            (std::vector<std::string>{"show " + (folder / "f0.txt").string(), "open " + folder.string()}));
}

TEST_F(DispatchWorkspace, AFailingWorkerIsAnsweredWithTheCommandsPrefix) {
  const std::string proj = add_project(1);
  rig_.files->fail = true;
  // The kind is `Agent` here, while a folder picker whose task failed answers `BadRequest`; both
  // put a prefix before the exception's words.
  EXPECT_EQ(rig_.error(p::RevealWorkspacePath{proj, std::nullopt}),
            (AppError{AppErrorKind::Agent, "资源管理器定位任务失败：file manager crashed"}));
}

}  // namespace
}  // namespace agent::app::dispatch_workspace_test
