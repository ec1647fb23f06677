// app_quit against the tray's quitting flag, and the file pickers through the handler with a
// scripted dialog on a stand-in main loop.
#include "app/ipc/app_bindings.hpp"
#include "app/ipc/shell_bindings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/runtime.hpp"
#include "recording_reply.hpp"
#include "shell/file_dialog.hpp"
#include "shell/main_thread.hpp"
#include "shell/opener.hpp"

namespace {

using ipc_test::Answer;

// Answers every multi-file request with the scripted outcome, on the thread that runs posted work.
class ScriptedDialogs final : public shell::FileDialogs {
 public:
  // The request is recorded before the callback runs, so once a test holds the answer it can
  // already read what was asked for. An empty `folder` is passed on as a cancelled dialog.
  void choose(const shell::FileDialogRequest& request, shell::FileDialogDone done) override {
    requests.push_back(request);
    done(folder);
  }
  void choose_many(const shell::FileDialogRequest& request, shell::FileDialogManyDone done) override {
    requests.push_back(request);
    on_main_thread = shell::on_main_thread();
    done(next);
  }
  std::optional<std::vector<std::filesystem::path>> next;
  std::optional<std::filesystem::path> folder;
  std::vector<shell::FileDialogRequest> requests;
  bool on_main_thread = false;
};

// Runs the real command handlers with a main loop on a thread of its own, so the test thread can
// block in `call` while that loop carries the dialog work.
class AppBindingsTest : public ::testing::Test {
 protected:
  AppBindingsTest() {
    main_loop = std::thread([] { shell::run_main_loop(); });
  }
  // The loop is stopped and joined in the destructor body, before any member is destroyed, so no
  // dialog work can touch `dialogs` while it goes away. Destroying `main_loop` while still
  // joinable would terminate the process.
  ~AppBindingsTest() override {
    shell::quit_main_loop();
    main_loop.join();
  }

  void SetUp() override {
    // Asked again when app_quit runs, not just at registration, which is why a test can clear
    // `tray_exists` after SetUp and still see the effect.
    const app::ipc::AppCommandServices services{[this]() -> std::optional<app::ipc::QuitTarget> {
      if (!tray_exists) return std::nullopt;
      // The exit callback only records the code and a snapshot of the flag, so the test process
      // survives and can check what was true at the moment of exit.
      return app::ipc::QuitTarget{&quitting, [this](int code) {
                                    exit_codes.push_back(code);
                                    flag_at_exit = quitting.load();
                                  }};
    }};
    ASSERT_TRUE(app::ipc::register_app_commands(dispatcher, services));
    ASSERT_TRUE(app::ipc::register_shell_commands(dispatcher, {opener, dialogs, "1"}));
  }

  // Waits until as many answers have arrived as calls were made, then takes the newest: the second
  // call waits for two answers. This holds only while calls run one at a time and all go through
  // here, otherwise `sent` no longer matches the replies.
  Answer call(const char* name, const char* args = "{}") {
    EXPECT_TRUE(dispatcher.invoke(name, args, replies.responder(name))) << name;
    return replies.wait_for(++sent).back();
  }

  std::thread main_loop;
  bool tray_exists = true;
  std::atomic<bool> quitting{false};
  std::vector<int> exit_codes;
  bool flag_at_exit = false;
  ScriptedDialogs dialogs;
  class : public shell::LinkOpener {
   public:
    base::Status open_link(std::string_view) override { return {}; }
  } opener;
  base::Runtime runtime{base::Runtime::Options{1, 2}};
  // Built from the executors of `runtime`, so it must stay declared after it: members are
  // constructed in this order and destroyed in reverse.
  app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  ipc_test::RecordingReplies replies;
  std::size_t sent = 0;
};

TEST_F(AppBindingsTest, AppQuitSetsTheFlagBeforeItExits) {
  const Answer a = call("app_quit");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  // Reading `quitting` after the call would not prove the order; the snapshot taken inside the
  // exit callback does.
  EXPECT_TRUE(flag_at_exit);
  // After the tray's own quit flow has set the flag, the page's call still ends the process.
  EXPECT_TRUE(call("app_quit").ok);
  EXPECT_EQ(exit_codes, (std::vector<int>{0, 0}));
}

TEST_F(AppBindingsTest, AppQuitBeforeTheTrayExistsIsTheMissingStateError) {
  tray_exists = false;
  EXPECT_EQ(
      call("app_quit").error,
      "state not managed for field `state` on command `app_quit`. You must call `.manage()` before using "
      "this command");
  // The refused call must leave nothing behind: no exit requested and the flag still clear.
  EXPECT_TRUE(exit_codes.empty());
  EXPECT_FALSE(quitting.load());
}

TEST_F(AppBindingsTest, PackagePickersAnswerTheZipPathOrNull) {
  struct Case {
    const char* command;
    const char* title;
    const char* filter;
  };
  for (const Case& c : {Case{"pick_plugin_package", "选择插件包", "插件包"},
                        Case{"pick_expert_package", "选择专家包", "专家包"}}) {
    // Emptied for each command so that the size check below counts this command's dialog alone.
    dialogs.requests.clear();
    // The byte 0xFF is never valid UTF-8, so this path cannot go into a JSON string as it stands.
    // The answer is expected to carry the replacement character U+FFFD, bytes EF BF BD, in its
    // place.
    dialogs.folder = "/home/u/包\xff.zip";
    const Answer picked = call(c.command);
    ASSERT_TRUE(picked.ok) << c.command << ": " << picked.error;
    EXPECT_EQ(picked.value, "/home/u/包\xEF\xBF\xBD.zip") << c.command;
    ASSERT_EQ(dialogs.requests.size(), 1U) << c.command;
    // Refers into `dialogs.requests`, which the cancelled call below appends to and may
    // reallocate, so every check through `request` has to come before that call.
    const shell::FileDialogRequest& request = dialogs.requests[0];
    EXPECT_EQ(request.mode, shell::FileDialogRequest::Mode::OpenFile) << c.command;
    EXPECT_EQ(request.title, c.title);
    ASSERT_EQ(request.filters.size(), 1U) << c.command;
    EXPECT_EQ(request.filters[0].name, c.filter);
    EXPECT_EQ(request.filters[0].patterns, std::vector<std::string>{"*.zip"}) << c.command;
    EXPECT_FALSE(request.start_folder.has_value()) << c.command;

    // With no path to give, the command still succeeds and its value is null; cancelling is not an
    // error.
    dialogs.folder.reset();
    const Answer cancelled = call(c.command);
    ASSERT_TRUE(cancelled.ok) << c.command << ": " << cancelled.error;
    EXPECT_TRUE(cancelled.value.is_null()) << c.command;
  }
}

TEST_F(AppBindingsTest, FolderPickerAnswersThePathOrNull) {
  dialogs.folder = "/home/u/项目\xff";
  const Answer picked = call("pick_local_directory");
  ASSERT_TRUE(picked.ok) << picked.error;
  EXPECT_EQ(picked.value, "/home/u/项目\xEF\xBF\xBD");
  ASSERT_EQ(dialogs.requests.size(), 1U);
  EXPECT_EQ(dialogs.requests[0].mode, shell::FileDialogRequest::Mode::SelectFolder);
  EXPECT_EQ(dialogs.requests[0].title, "选择工作空间文件夹");
  EXPECT_FALSE(dialogs.requests[0].start_folder.has_value());

  dialogs.folder.reset();
  const Answer cancelled = call("pick_local_directory");
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_TRUE(cancelled.value.is_null());
}

// A dialog task that fails: opening the dialog throws, or the dialog goes away without an answer.
class FailingDialogs final : public shell::FileDialogs {
 public:
  enum class Way { Throw, Drop };
  void choose(const shell::FileDialogRequest&, shell::FileDialogDone done) override {
    if (way == Way::Throw) throw std::runtime_error("没有可用的对话框");
    // Moving the callback into the vector and clearing it destroys it right here, uncalled, so the
    // command has to notice the loss of its callback to answer at all.
    dropped.push_back(std::move(done));
    dropped.clear();
  }
  void choose_many(const shell::FileDialogRequest&, shell::FileDialogManyDone done) override {
    if (way == Way::Throw) throw std::runtime_error("没有可用的对话框");
    (void)done;  // goes away uncalled
  }
  // Changed by the test between commands; each case waits for its answer before the next one sets
  // it.
  Way way = Way::Throw;
  std::vector<shell::FileDialogDone> dropped;
};

class NoOpener final : public shell::LinkOpener {
 public:
  base::Status open_link(std::string_view) override { return {}; }
};

TEST(DialogTaskFailures, BothPickersAnswerTheirFailureTextAndTheMainLoopGoesOn) {
  std::thread main_loop([] { shell::run_main_loop(); });
  FailingDialogs dialogs;
  NoOpener opener;
  {
    // The inner scope destroys the replies, dispatcher and runtime while the main loop is still
    // running and before `dialogs` and `opener`, which the registered commands were given.
    base::Runtime runtime{base::Runtime::Options{1, 2}};
    app::ipc::Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
    ASSERT_TRUE(app::ipc::register_app_commands(dispatcher, {{}}));
    ASSERT_TRUE(app::ipc::register_shell_commands(dispatcher, {opener, dialogs, "1"}));
    ipc_test::RecordingReplies replies;
    std::size_t sent = 0;
    struct Case {
      const char* command;
      FailingDialogs::Way way;
      std::string error;
    };
    // Each expected text is the command's own prefix followed by the cause: the exception's
    // message when opening throws, or "task was cancelled" when the callback is dropped. Since all
    // cases share one main loop, an answer to a later case also shows that the loop outlived the
    // exceptions before it.
    const std::vector<Case> cases = {
        {"pick_expert_package", FailingDialogs::Way::Throw, "专家包选择任务失败：没有可用的对话框"},
        {"pick_expert_package", FailingDialogs::Way::Drop, "专家包选择任务失败：task was cancelled"},
        {"pick_plugin_package", FailingDialogs::Way::Throw, "插件包选择任务失败：没有可用的对话框"},
        {"pick_plugin_package", FailingDialogs::Way::Drop, "插件包选择任务失败：task was cancelled"},
        {"pick_local_directory", FailingDialogs::Way::Throw, "文件夹选择任务失败：没有可用的对话框"},
        {"pick_local_directory", FailingDialogs::Way::Drop, "文件夹选择任务失败：task was cancelled"},
    };
    for (const auto& c : cases) {
      dialogs.way = c.way;
      ASSERT_TRUE(dispatcher.invoke(c.command, "{}", replies.responder(c.command)));
      const Answer a = replies.wait_for(++sent).back();
      EXPECT_FALSE(a.ok) << c.command;
      EXPECT_EQ(a.error, c.error) << c.command;
    }
  }
  shell::quit_main_loop();
  main_loop.join();
}

TEST(FileDialogs, SingleFileDialogsStandInForTheMultiFileOne) {
  // Overrides `choose` alone, so `choose_many` below runs the base class's version, which has to
  // get its result through this single-file dialog.
  class OneFile final : public shell::FileDialogs {
   public:
    void choose(const shell::FileDialogRequest&, shell::FileDialogDone done) override { done(answer); }
    std::optional<std::filesystem::path> answer;
  } dialogs;
  std::vector<std::optional<std::vector<std::filesystem::path>>> got;
  const auto record = [&got](std::optional<std::vector<std::filesystem::path>> chosen) {
    got.push_back(chosen);
  };
  dialogs.answer = "/x/one.txt";
  dialogs.choose_many({}, record);
  dialogs.answer.reset();
  dialogs.choose_many({}, record);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], std::vector<std::filesystem::path>{"/x/one.txt"});
  // A cancelled dialog stays an absent value and does not turn into an empty list, so callers can
  // tell it from a choice.
  EXPECT_EQ(got[1], std::nullopt);
}

}  // namespace
