// The window's attachment picker as the window registers it, with a scripted dialog on a stand-in
// main loop: the dialog it asks for, the picked files with their names and sizes (folders, links
// and paths that are gone left out), a cancelled dialog, and a dialog task that fails.
#include "app/agent_host/attachment_picker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../ipc/recording_reply.hpp"
#include "base/runtime.hpp"
#include "shell/file_dialog.hpp"
#include "shell/main_thread.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using ipc_test::Answer;

// Answers every multi-file request with the scripted outcome; `fail` throws instead, and `drop`
// lets the answer go away uncalled.
class PickerDialogs final : public shell::FileDialogs {
 public:
  void choose(const shell::FileDialogRequest&, shell::FileDialogDone done) override { done(std::nullopt); }
  void choose_many(const shell::FileDialogRequest& request, shell::FileDialogManyDone done) override {
    requests.push_back(request);
    on_main_thread = shell::on_main_thread();
    if (fail) throw std::runtime_error("没有可用的对话框");
    if (drop) return;
    done(next);
  }
  std::optional<std::vector<fs::path>> next;
  std::vector<shell::FileDialogRequest> requests;
  bool on_main_thread = false;
  bool fail = false;
  bool drop = false;
};

class AttachmentPicker : public ::testing::Test {
 protected:
  AttachmentPicker() : main_loop([] { shell::run_main_loop(); }) {}
  ~AttachmentPicker() override {
    shell::quit_main_loop();
    main_loop.join();
  }
  void SetUp() override {
    ASSERT_TRUE(
        app::agent_host::register_attachment_picker(dispatcher, dialogs, runtime.blocking_executor()));
  }

  Answer pick() {
    EXPECT_TRUE(dispatcher.invoke("pick_attachment_files", "{}", replies.responder("pick")));
    return replies.wait_for(++sent).back();
  }

  std::thread main_loop;
  PickerDialogs dialogs;
  base::Runtime runtime{base::Runtime::Options{1, 2}};
  app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  ipc_test::RecordingReplies replies;
  std::size_t sent = 0;
  test_support::TempDir dir;
};

TEST_F(AttachmentPicker, AnswersThePickedFilesWithNamesAndSizesInOrder) {
  const fs::path photo = dir.path() / "b.png";
  const fs::path empty = dir.path() / "a b.txt";
  const fs::path odd = dir.path() / "bad\xff.md";
  test_support::write_file(photo, "12345");
  test_support::write_file(empty, "");
  test_support::write_file(odd, "xy");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(photo, dir.path() / "photo-link.png");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "folder-link");
  dialogs.next = std::vector<fs::path>{photo,
                                       dir.path() / "folder",
                                       empty,
                                       dir.path() / "photo-link.png",
                                       dir.path() / "folder-link",
                                       dir.path() / "gone.pdf",
                                       odd};
  const Answer picked = pick();
  ASSERT_TRUE(picked.ok) << picked.error;
  const std::string base = dir.path().string();
  nlohmann::ordered_json expected = nlohmann::ordered_json::array();
  expected.push_back({{"path", base + "/b.png"}, {"name", "b.png"}, {"size", 5}});
  expected.push_back({{"path", base + "/a b.txt"}, {"name", "a b.txt"}, {"size", 0}});
  expected.push_back({{"path", base + "/bad\xEF\xBF\xBD.md"}, {"name", "bad\xEF\xBF\xBD.md"}, {"size", 2}});
  EXPECT_EQ(picked.value, expected);

  EXPECT_TRUE(dialogs.on_main_thread);
  ASSERT_EQ(dialogs.requests.size(), 1U);
  const shell::FileDialogRequest& request = dialogs.requests[0];
  EXPECT_EQ(request.title, "选择附件");
  ASSERT_EQ(request.filters.size(), 2U);
  EXPECT_EQ(request.filters[0].name, "常用文件");
  EXPECT_EQ(request.filters[0].patterns.size(), 21U);
  // Extensions match without case: "IMAGE.PNG" is offered as "image.png" is.
  EXPECT_EQ(request.filters[0].patterns.front(), "*.[pP][nN][gG]");
  EXPECT_EQ(request.filters[0].patterns.back(), "*.[zZ][iI][pP]");
  EXPECT_EQ(request.filters[1].name, "全部文件");
  EXPECT_EQ(request.filters[1].patterns, std::vector<std::string>{"*"});

  // Only a folder picked: nothing is left, which is not a cancellation.
  dialogs.next = std::vector<fs::path>{dir.path() / "folder"};
  const Answer none = pick();
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, nlohmann::ordered_json::array());

  dialogs.next.reset();
  const Answer cancelled = pick();
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_TRUE(cancelled.value.is_null());
}

TEST_F(AttachmentPicker, ADialogTaskThatFailsAnswersItsFailureText) {
  dialogs.fail = true;
  EXPECT_EQ(pick().error, "附件选择任务失败：没有可用的对话框");
  dialogs.fail = false;
  dialogs.drop = true;
  EXPECT_EQ(pick().error, "附件选择任务失败：task was cancelled");
}

}  // namespace
