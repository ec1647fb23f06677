// The main window around its page: the colour it shows where the page paints nothing (the
// page's theme colour, never the toolkit's grey), and the page's context menu: a right click,
// sent to the web view as the X server would, gets no navigation entry; in a text field the
// editing entries stay, in Chinese. Needs a display; scripts/run-desktop-tests.sh runs it under
// Xvfb.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "shell/app_window.hpp"
#include "shell/main_thread.hpp"

namespace page_window_desktop_test {

constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; width: 100vw; height: 100vh; }
#field { position: absolute; left: 300px; top: 300px; width: 200px; height: 30px; }
</style></head><body><p>page text</p><input id="field" value="some text"></body></html>)";

std::vector<std::uint8_t> pack(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Runs the default main context until `done` or the time is up.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

struct Entry {
  WebKitContextMenuAction action;
  std::string label;
};

// What the default menu of each right click held (seen by an emission hook, before any
// handler), and what was left of it to show (seen by a handler connected after the
// application's, which runs only when the application let the menu be shown).
std::vector<std::vector<WebKitContextMenuAction>> g_offered;
std::vector<std::vector<Entry>> g_shown;

gboolean remember_offer(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 2) return TRUE;
  std::vector<WebKitContextMenuAction> actions;
  auto* menu = WEBKIT_CONTEXT_MENU(g_value_get_object(&values[1]));
  for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next)
    actions.push_back(
        webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(it->data)));
  g_offered.push_back(std::move(actions));
  return TRUE;
}

std::vector<Entry> entries_of(WebKitContextMenu* menu) {
  std::vector<Entry> out;
  for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    // The label lives on the item's GtkAction, which WebKitGTK still fills though it is deprecated.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    const gchar* label = action != nullptr ? gtk_action_get_label(action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    out.push_back({webkit_context_menu_item_get_stock_action(item), label != nullptr ? label : ""});
  }
  return out;
}

gboolean remember_shown(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  g_shown.push_back(entries_of(menu));
  return FALSE;
}

void right_click(GtkWidget* view, int x, int y) {
  GdkWindow* target = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    gint origin_x = 0, origin_y = 0;
    gdk_window_get_origin(target, &origin_x, &origin_y);
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    event->button.button = 3;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

bool is_navigation(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return true;
    default:
      return false;
  }
}

TEST(PageWindowDesktop, ThemeColourBehindThePageAndAContextMenuWithoutNavigation) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
  int argc = 1;
  char name[] = "page_window_desktop_tests";
  char* args[] = {name, nullptr};
  char** argv = args;
  if (!shell::open_display(argc, argv)) GTEST_SKIP() << "the display cannot be opened";
  shell::bind_main_thread();

  const auto page = pack(kPage);
  const shell::EmbeddedFile files[] = {{"/index.html", page}};
  shell::WindowConfig config;
  config.background_rgb = 0x2a4d6e;
  auto window = shell::AppWindow::create(config, shell::EmbeddedAssets{files, {}},
                                         [](const shell::IpcRequest&, shell::IpcReply) { return false; });
  window->show();
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window->native_window()));
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(iterate_until(
      [view] {
        return gtk_widget_get_mapped(view) &&
               webkit_web_view_get_estimated_load_progress(WEBKIT_WEB_VIEW(view)) >= 1.0 &&
               !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view));
      },
      std::chrono::seconds(20)));

  // The page sets no background: what shows is the window's colour, painted by the web view
  // (waited for: on a loaded machine the first frame can come well after the load).
  int seen = -1;
  iterate_until(
      [view, &seen] {
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(view), 40, 400, 1, 1);
        if (shot == nullptr) return false;
        const guchar* pixel = gdk_pixbuf_get_pixels(shot);
        seen = (pixel[0] << 16) | (pixel[1] << 8) | pixel[2];
        g_object_unref(shot);
        return seen == 0x2a4d6e;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(seen, 0x2a4d6e);

  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(signal, 0, remember_offer, nullptr, nullptr);
  g_signal_connect_after(view, "context-menu", G_CALLBACK(remember_shown), nullptr);

  // The page body: the default menu holds only navigation, so no menu is shown at all.
  right_click(view, 40, 150);
  ASSERT_TRUE(iterate_until([] { return g_offered.size() == 1; }, std::chrono::seconds(10)));
  iterate_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_NE(std::find(g_offered[0].begin(), g_offered[0].end(), WEBKIT_CONTEXT_MENU_ACTION_RELOAD),
            g_offered[0].end());
  EXPECT_TRUE(g_shown.empty());

  // A text field: its editing entries, labelled in Chinese, and still nothing that navigates.
  right_click(view, 350, 315);
  ASSERT_TRUE(iterate_until([] { return g_shown.size() == 1; }, std::chrono::seconds(10)));
  ASSERT_EQ(g_offered.size(), 2U);
  std::vector<std::string> labels;
  for (const Entry& entry : g_shown[0]) {
    EXPECT_FALSE(is_navigation(entry.action)) << entry.label;
    labels.push_back(entry.label);
  }
  EXPECT_NE(std::find(labels.begin(), labels.end(), "粘贴"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "全选"), labels.end());
  for (const std::string& label : labels) {
    EXPECT_EQ(label.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << label;
  }

  // Close the field's menu, which WebKit shows as a menu attached to the view.
  for (GList* it = gtk_menu_get_for_attach_widget(view); it != nullptr; it = it->next)
    gtk_menu_popdown(GTK_MENU(it->data));
  g_signal_remove_emission_hook(signal, hook);
  window.reset();
  iterate_until([] { return false; }, std::chrono::milliseconds(100));
}

}  // namespace page_window_desktop_test
