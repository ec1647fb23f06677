#include "shell/file_dialog.hpp"

#include <gtk/gtk.h>

namespace shell {
namespace file_dialog_detail {

struct PendingDialog {
  GtkFileChooserNative* dialog = nullptr;
  FileDialogDone done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  FileDialogDone done = std::move(pending->done);
  g_object_unref(pending->dialog);
  delete pending;
  if (done) done(std::move(chosen));
}

}  // namespace file_dialog_detail

void NativeFileDialogs::choose(const FileDialogRequest& request, FileDialogDone done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "打开";
  if (request.mode == FileDialogRequest::Mode::SaveFile) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "保存";
  } else if (request.mode == FileDialogRequest::Mode::SelectFolder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "选择";
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), parent_ != nullptr ? GTK_WINDOW(parent_) : nullptr, action, accept, "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (request.mode == FileDialogRequest::Mode::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.suggested_name.empty())
      gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  }
  if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  for (const auto& filter : request.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* pending = new file_dialog_detail::PendingDialog{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(file_dialog_detail::on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace shell
