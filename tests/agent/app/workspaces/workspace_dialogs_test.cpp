// The four open dialogs against a scripted host: titles and filters, cancel as null, a pick as its
// path, attachment picks without folders, links and vanished files, names not in UTF-8 replaced.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>

#include "agent/app/workspaces/workspace_dialogs.hpp"
#include "agent/app/workspaces/workspace_rig.hpp"
#include "base/runtime.hpp"

namespace agent::app {
namespace {

using workspace_rig::write_file;
namespace fs = std::filesystem;

// Plays both sides of the host: answers are consumed front first, and the requests are kept for
// the tests to check. Queue one answer per expected pick, because reading the front of an empty
// deque is undefined.
class ScriptedDialogs final : public FileDialogHost {
 public:
  boost::asio::awaitable<base::Result<DialogChoice>> pick(DialogRequest request) override {
    requests.push_back(std::move(request));
    // The answer is moved out before pop_front destroys its slot.
    base::Result<DialogChoice> answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
  std::deque<base::Result<DialogChoice>> answers;
  std::vector<DialogRequest> requests;
};

class WorkspaceDialogsTest : public workspace_rig::WorkspaceRig {
 protected:
  // Spawns the coroutine on the runtime's executor and blocks the test thread on its future. The
  // dialog has therefore finished, and its request is recorded, before the next statement runs; an
  // exception thrown inside is rethrown by get().
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(op), boost::asio::use_future).get();
  }
  base::Runtime runtime_;
  ScriptedDialogs host_;
};

TEST_F(WorkspaceDialogsTest, SingleChoiceDialogsAnswerNullOrThePath) {
  // Answers are used in the order of the run calls below: an empty choice, two picks, then a host
  // error.
  host_.answers.push_back(DialogChoice{});
  // Byte FF never occurs in valid UTF-8, so the expected path holds EF BF BD, the encoding of
  // U+FFFD, in its place.
  host_.answers.push_back(DialogChoice{{fs::path("/tmp/\xff-pack.zip")}});
  host_.answers.push_back(DialogChoice{{fs::path("/")}});
  host_.answers.push_back(base::fail("task was cancelled"));
  EXPECT_EQ(run(pick_expert_package_dialog(host_)).value(), std::nullopt);
  EXPECT_EQ(run(pick_plugin_package_dialog(host_)).value(), "/tmp/\xef\xbf\xbd-pack.zip");
  EXPECT_EQ(run(pick_workspace_folder_dialog(host_)).value(), "/");
  // A host error reaches the caller with its text unchanged, unlike an empty choice, which is a
  // successful nullopt.
  EXPECT_EQ(run(pick_workspace_folder_dialog(host_)).error().text(), "task was cancelled");
  ASSERT_EQ(host_.requests.size(), 4u);
  EXPECT_EQ(host_.requests[0],
            (DialogRequest{DialogRequest::Pick::File, "选择专家包", {{"专家包", {"zip"}}}}));
  EXPECT_EQ(host_.requests[1],
            (DialogRequest{DialogRequest::Pick::File, "选择插件包", {{"插件包", {"zip"}}}}));
  // A folder request carries no filters.
  EXPECT_EQ(host_.requests[2], (DialogRequest{DialogRequest::Pick::Folder, "选择工作空间文件夹", {}}));
}

TEST_F(WorkspaceDialogsTest, AttachmentPicksKeepOnlyFiles) {
  const fs::path dir = dir_.path();
  write_file(dir / "report.pdf", "12345");
  write_file(dir / "tool.exe", "1");
  fs::create_directories(dir / "folder");
  // The link's target exists, so this entry tests a link to a real folder rather than a dangling
  // one.
  fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  host_.answers.push_back(DialogChoice{});
  // The two regular files stand first and last, so the result also shows that dropping the three
  // entries between them keeps the order.
  host_.answers.push_back(DialogChoice{
      {dir / "report.pdf", dir / "folder", dir / "folder-link", dir / "gone.txt", dir / "tool.exe"}});
  host_.answers.push_back(DialogChoice{{dir / "folder-link", dir / "gone.txt"}});
  EXPECT_EQ(run(pick_attachment_files_dialog(host_, runtime_.blocking_executor())).value(), std::nullopt);
  auto picked = run(pick_attachment_files_dialog(host_, runtime_.blocking_executor())).value();
  ASSERT_TRUE(picked);
  // Each file is flattened to path|name|size so one comparison covers content, order and count;
  // report.pdf holds "12345", hence size 5.
  std::vector<std::string> kept;
  for (const auto& file : *picked)
    kept.push_back(file.path + "|" + file.name + "|" + std::to_string(file.size));
  EXPECT_EQ(kept, (std::vector<std::string>{(dir / "report.pdf").string() + "|report.pdf|5",
                                            (dir / "tool.exe").string() + "|tool.exe|1"}));
  // Nothing kept is an empty list, not a cancellation.
  auto none = run(pick_attachment_files_dialog(host_, runtime_.blocking_executor())).value();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The cancelled pick made this request, which the host stored before it answered.
  const DialogRequest& request = host_.requests[0];
  EXPECT_EQ(request.pick, DialogRequest::Pick::Files);
  EXPECT_EQ(request.title, "选择附件");
  ASSERT_EQ(request.filters.size(), 2u);
  EXPECT_EQ(request.filters[0].label, "常用文件");
  // Only the number of extensions is pinned, so adding or removing one in the dialog means
  // changing this count.
  EXPECT_EQ(request.filters[0].extensions.size(), 21u);
  EXPECT_EQ(request.filters[1], (DialogFilter{"全部文件", {"*"}}));
}

}  // namespace
}  // namespace agent::app
