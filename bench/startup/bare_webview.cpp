// The platform's floor for start-up: a bare GTK window with one WebKitGTK view that loads a
// one-script page and reports when that script first reaches the native side. The start-up
// benchmark measures the application against this program in the same run.
//
// The window and the view are set up as the application sets up its own (size, background
// colour, clipboard access, voice recording), and the page is written in the application's
// language, so that the difference measured is the application's page and back end rather than
// WebKit settings or the system's CJK font.
//
// Prints "ready <microseconds since the epoch>" on stdout once, then "painted <microseconds>" once
// the first frame after the script has been drawn (measured the way the application's bridge
// measures its page), then idles until killed.
//
// Given a file, the window loads that page instead (the bench's static copy of the log-in view);
// the page reports "ready" and "painted" through the same two message handlers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

#include "shell/page_settings.hpp"

namespace {

void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool reported = false;
  if (reported) return;
  reported = true;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::printf("ready %lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
  std::fflush(stdout);
}

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool reported = false;
  if (reported) return;
  reported = true;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::printf("painted %lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(on_ready), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  shell::apply_page_settings(WEBKIT_WEB_VIEW(view));
  const GdkRGBA background{0x0d / 255.0, 0x0d / 255.0, 0x0d / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1294, 800);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (argc > 1) {
    gchar* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (uri == nullptr) return 2;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html lang=\"zh\"><head><meta charset=\"utf-8\"></head>"
                              "<body style=\"background:#0d0d0d;color:#ececec\"><p>基线 baseline</p><script>"
                              "window.webkit.messageHandlers.ready.postMessage('ready');"
                              "requestAnimationFrame(() => requestAnimationFrame(() =>"
                              " window.webkit.messageHandlers.painted.postMessage('painted')));"
                              "</script></body></html>",
                              "about:blank");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
