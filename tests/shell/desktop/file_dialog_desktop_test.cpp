// The native file dialog in its multi-file mode on a display: it opens with several selectable
// files, answers every chosen path, and answers nothing when cancelled. GTK's own dialog stands in
// for the portal, so the test can answer it. Run under scripts/run-desktop-tests.sh.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "shell/file_dialog.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr guint kGiveUpMs = 20000;

// Runs the default main context until `done` holds, or gives up after kGiveUpMs.
bool run_until(const std::function<bool()>& done) {
  bool gave_up = false;
  const guint limit = g_timeout_add(
      kGiveUpMs,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &gave_up);
  while (!done() && !gave_up) g_main_context_iteration(nullptr, TRUE);
  if (!gave_up) g_source_remove(limit);
  return done();
}

GtkFileChooserDialog* open_chooser_dialog() {
  GtkFileChooserDialog* found = nullptr;
  run_until([&found] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it != nullptr; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
        found = GTK_FILE_CHOOSER_DIALOG(it->data);
    }
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

class FileDialogDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    ::setenv("GTK_USE_PORTAL", "0", 1);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "the display cannot be opened";
    for (const char* name : {"a.txt", "b.png", "c.zip", "D.PNG"}) std::ofstream(dir / name) << name;
    request.title = "选择附件";
    request.start_folder = dir.path();
    request.filters = {shell::FileFilter{"常用文件", shell::extension_patterns({"png", "txt"})},
                       shell::FileFilter{"全部文件", shell::extension_patterns({"*"})}};
  }

  test_support::TempDir dir;
  shell::FileDialogRequest request;
  shell::NativeFileDialogs dialogs{nullptr};
  bool answered = false;
  std::optional<std::vector<std::filesystem::path>> chosen;
};

TEST_F(FileDialogDesktop, SeveralChosenFilesAreAllAnswered) {
  dialogs.choose_many(request, [this](std::optional<std::vector<std::filesystem::path>> paths) {
    answered = true;
    chosen = std::move(paths);
  });
  GtkFileChooserDialog* dialog = open_chooser_dialog();
  ASSERT_NE(dialog, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "选择附件");

  const std::string a = (dir / "a.txt").string();
  const std::string b = (dir / "b.png").string();
  const auto selected = [chooser](guint wanted) {
    return [chooser, wanted] {
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      const guint count = g_slist_length(names);
      g_slist_free_full(names, g_free);
      return count == wanted;
    };
  };
  const std::string d = (dir / "D.PNG").string();
  // The first selection waits for the folder to load; then every file that the first filter
  // shows is chosen (c.zip is not among them; D.PNG is, its extension matched without case).
  gtk_file_chooser_select_filename(chooser, a.c_str());
  ASSERT_TRUE(run_until(selected(1)));
  gtk_file_chooser_select_all(chooser);
  ASSERT_TRUE(run_until(selected(3)));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(run_until([this] { return answered; }));
  ASSERT_TRUE(chosen.has_value());
  std::vector<std::filesystem::path> got = *chosen;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::filesystem::path>{d, a, b}));
}

TEST_F(FileDialogDesktop, CancellingAnswersNothing) {
  dialogs.choose_many(request, [this](std::optional<std::vector<std::filesystem::path>> paths) {
    answered = true;
    chosen = std::move(paths);
  });
  GtkFileChooserDialog* dialog = open_chooser_dialog();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(run_until([this] { return answered; }));
  EXPECT_FALSE(chosen.has_value());
}

}  // namespace
