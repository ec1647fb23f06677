#include "shell/file_dialog.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace shell {
namespace file_dialog_detail {

struct PendingDialog {
  GtkFileChooserNative* dialog = nullptr;
  FileDialogDone done;
  FileDialogManyDone done_many;
};

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = names; it != nullptr; it = it->next) {
    if (it->data != nullptr) paths.emplace_back(static_cast<const char*>(it->data));
  }
  g_slist_free_full(names, g_free);
  return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  std::optional<std::vector<std::filesystem::path>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    // An accepted dialog without a file counts as cancelled.
    if (!paths.empty()) chosen = std::move(paths);
  }
  FileDialogDone done = std::move(pending->done);
  FileDialogManyDone done_many = std::move(pending->done_many);
  g_object_unref(pending->dialog);
  delete pending;
  if (done_many) {
    done_many(std::move(chosen));
  } else if (done) {
    std::optional<std::filesystem::path> first;
    if (chosen) first = std::move(chosen->front());
    done(std::move(first));
  }
}

GtkFileChooserNative* make_dialog(const FileDialogRequest& request, void* parent) {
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
      request.title.c_str(), parent != nullptr ? GTK_WINDOW(parent) : nullptr, action, accept, "取消");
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
  return dialog;
}

void show(PendingDialog* pending) {
  g_signal_connect(pending->dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
}

}  // namespace file_dialog_detail

std::vector<std::string> extension_patterns(const std::vector<std::string>& extensions) {
  std::vector<std::string> patterns;
  patterns.reserve(extensions.size());
  for (const auto& extension : extensions) {
    if (extension == "*") {
      patterns.emplace_back("*");
      continue;
    }
    // GTK's patterns match case by case: each letter as a bracket of both cases, so that
    // "REPORT.PDF" is offered beside "report.pdf".
    std::string pattern = "*.";
    for (const char c : extension) {
      const char lower = static_cast<char>(g_ascii_tolower(c));
      const char upper = static_cast<char>(g_ascii_toupper(c));
      if (lower == upper) {
        pattern += c;
      } else {
        pattern += {'[', lower, upper, ']'};
      }
    }
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

void FileDialogs::choose_many(const FileDialogRequest& request, FileDialogManyDone done) {
  choose(request, [done = std::move(done)](std::optional<std::filesystem::path> chosen) {
    if (!chosen) {
      done(std::nullopt);
      return;
    }
    done(std::vector<std::filesystem::path>{std::move(*chosen)});
  });
}

void NativeFileDialogs::choose(const FileDialogRequest& request, FileDialogDone done) {
  namespace d = file_dialog_detail;
  d::show(new d::PendingDialog{d::make_dialog(request, parent_), std::move(done), {}});
}

void NativeFileDialogs::choose_many(const FileDialogRequest& request, FileDialogManyDone done) {
  namespace d = file_dialog_detail;
  FileDialogRequest open = request;
  open.mode = FileDialogRequest::Mode::OpenFile;
  GtkFileChooserNative* dialog = d::make_dialog(open, parent_);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  d::show(new d::PendingDialog{dialog, {}, std::move(done)});
}

}  // namespace shell
