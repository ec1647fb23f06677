#include "shell/page_file_chooser.hpp"

#include <webkit2/webkit2.h>

namespace shell {
namespace page_file_chooser_detail {

// One open request and its dialog, until the dialog answers.
struct PendingChooser {
  WebKitFileChooserRequest* request;
  GtkFileChooserNative* dialog;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* pending = static_cast<PendingChooser*>(data);
  bool chosen = false;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    std::vector<gchar*> names;
    for (GSList* it = files; it != nullptr; it = it->next) names.push_back(static_cast<gchar*>(it->data));
    if (!names.empty()) {
      names.push_back(nullptr);
      webkit_file_chooser_request_select_files(pending->request, names.data());
      chosen = true;
    }
    g_slist_free_full(files, g_free);
  }
  // An accepted dialog without a file counts as cancelled.
  if (!chosen) webkit_file_chooser_request_cancel(pending->request);
  g_object_unref(pending->request);
  g_object_unref(pending->dialog);
  delete pending;
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  std::vector<std::string_view> types;
  if (const gchar* const* mime = webkit_file_chooser_request_get_mime_types(request); mime != nullptr) {
    for (; *mime != nullptr; ++mime) types.emplace_back(*mime);
  }
  const bool multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      page_chooser_title(types, multiple).c_str(), gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr,
      GTK_FILE_CHOOSER_ACTION_OPEN, "打开", "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request); filter != nullptr)
    gtk_file_chooser_set_filter(chooser, filter);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* pending = new PendingChooser{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), dialog};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;
}

// Whether every accepted type is of the kind ("image/", "video/"); a bare extension (".mp4")
// beside the types decides nothing.
bool all_of_kind(const std::vector<std::string_view>& types, std::string_view kind) {
  bool any = false;
  for (std::string_view t : types) {
    if (t.starts_with('.')) continue;
    if (!t.starts_with(kind)) return false;
    any = true;
  }
  return any;
}

}  // namespace page_file_chooser_detail

std::string page_chooser_title(const std::vector<std::string_view>& mime_types, bool multiple) {
  namespace d = page_file_chooser_detail;
  std::string title = d::all_of_kind(mime_types, "image/")   ? "选择图片"
                      : d::all_of_kind(mime_types, "video/") ? "选择视频"
                                                             : "选择文件";
  if (multiple) title += "（可多选）";
  return title;
}

void title_page_file_choosers(WebKitWebView* view) {
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(page_file_chooser_detail::on_run_file_chooser),
                   nullptr);
}

}  // namespace shell
