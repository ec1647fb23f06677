// The tray on a real display and session bus: the menu as a tray host reads it over
// dbusmenu, a middle click, notifications reaching a notification server, closing the
// window to the tray with its one-time hint, and the global shortcut pressed through
// the X server. scripts/run-desktop-tests.sh runs it under Xvfb with its own bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>

#include <signal.h>
#include <sys/wait.h>

#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/tray/tray_actions.hpp"
#include "app/tray/tray_desktop.hpp"
#include "app/tray/tray_prefs_commands.hpp"
#include "app/tray/tray_signals.hpp"
#include "fake_desktop_bus.hpp"
#include "shell/app_window.hpp"
#include "shell/hotkey_x11.hpp"
#include "shell/main_thread.hpp"
#include "shell/tray_icon.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib defines names such as Status as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace tray_desktop_test {
namespace tray_desktop_test_detail {

using Clock = std::chrono::steady_clock;

// Runs the main context until `done` holds or a hang guard of 90 s passes; answers `done()`.
template <class Pred>
bool pump_until(Pred done) {
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// A D-Bus call answered while the main context keeps running (the tray serves on it), starting no
// service the bus could start for the name; null
// when it failed, with the error's text in `failure`.
GVariant* try_call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                   GVariant* params, std::string* failure = nullptr) {
  struct Out {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } out;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) {
          o->error = error->message;
          g_error_free(error);
        }
        o->done = true;
      },
      &out);
  pump_until([&] { return out.done; });
  g_object_unref(bus);
  if (failure) *failure = out.error;
  return out.reply;
}

// The same, expected to be answered.
GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
               GVariant* params) {
  std::string failure;
  GVariant* reply = try_call(dest, path, iface, method, params, &failure);
  EXPECT_TRUE(reply != nullptr) << method << ": " << failure;
  return reply;
}

struct MenuNode {
  int id = 0;
  std::string label;
  std::map<std::string, std::string> props;  // every property, printed
  std::vector<MenuNode> children;
};

MenuNode read_layout(GVariant* node) {
  MenuNode out;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
  const gchar* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) out.label = label;
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    gchar* printed = g_variant_print(value, FALSE);
    out.props[key] = printed;
    g_free(printed);
    g_variant_unref(value);
  }
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    out.children.push_back(read_layout(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

const MenuNode* find_label(const MenuNode& node, const std::string& label) {
  if (node.label == label) return &node;
  for (const auto& c : node.children)
    if (auto* hit = find_label(c, label)) return hit;
  return nullptr;
}

// One property of the tray item, as a host reads it.
GVariant* item_property(const std::pair<std::string, std::string>& item, const char* name) {
  GVariant* reply = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string item_string(const std::pair<std::string, std::string>& item, const char* name) {
  GVariant* value = item_property(item, name);
  if (!value) return "<none>";
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  } else {
    gchar* printed = g_variant_print(value, FALSE);
    out = printed;
    g_free(printed);
  }
  g_variant_unref(value);
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The menu as the host reads it whole over dbusmenu.
MenuNode host_layout(const std::string& bus, const std::string& path) {
  GVariant* reply = call(bus, path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return {};
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  MenuNode out = read_layout(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// Runs what the main context has ready, without waiting for anything more.
void drain_main_context() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Counts the menu server's items as they are made and freed, by wrapping the class's own
// construction and finalization (once, before the first item is made).
struct ItemCount {
  static inline int made = 0;
  static inline int freed = 0;
  static inline void (*constructed)(GObject*) = nullptr;
  static inline void (*finalize)(GObject*) = nullptr;

  static void start() {
    if (constructed) return;
    auto* cls = G_OBJECT_CLASS(g_type_class_ref(DBUSMENU_TYPE_MENUITEM));
    constructed = cls->constructed;
    finalize = cls->finalize;
    cls->constructed = [](GObject* o) {
      ++made;
      constructed(o);
    };
    cls->finalize = [](GObject* o) {
      ++freed;
      finalize(o);
    };
  }
};

// The live objects a menu is made of: the menu server's items, and the windows of
// in-process GTK menus (each menu and submenu has a toplevel of its own while it lives).
int live_menu_objects() {
  GList* toplevels = gtk_window_list_toplevels();
  const int windows = static_cast<int>(g_list_length(toplevels));
  g_list_free(toplevels);
  return ItemCount::made - ItemCount::freed + windows;
}

// What this process lacks to run a desktop test, or empty once the display is open and the GTK
// calls are bound to this thread.
std::string desktop_missing() {
  if (std::getenv("DISPLAY") == nullptr) return "needs a display";
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return "needs a session bus";
  int argc = 1;
  char name[] = "tray_desktop_tests";
  char* args[] = {name, nullptr};
  char** argv = args;
  if (!shell::open_display(argc, argv)) return "the display cannot be opened";
  shell::bind_main_thread();
  return {};
}

// The tray's settings with its files in `dir`; what it tells and its exit go nowhere.
app::tray::TrayDesktopConfig tray_config(const test_support::TempDir& dir) {
  app::tray::TrayDesktopConfig config;
  config.emit = [](std::string_view, const base::Json&) {};
  config.exit = [](int) {};
  config.prefs_file = dir / "tray.json";
  config.picture_dir = dir / "pictures";
  config.autostart_dir = dir / "autostart";
  return config;
}

}  // namespace tray_desktop_test_detail

namespace d = tray_desktop_test_detail;

TEST(TrayDesktop, MenuNotificationsCloseToTrayAndShortcut) {
  if (const std::string missing = d::desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;

  FakeDesktopBus desktop;
  test_support::TempDir dir;
  std::vector<nlohmann::ordered_json> events;
  int exits = 0;

  auto window = shell::AppWindow::create(shell::WindowConfig{}, shell::EmbeddedAssets{},
                                         [](const shell::IpcRequest&, shell::IpcReply) { return false; });
  window->show();
  app::tray::TrayDesktopConfig config = d::tray_config(dir);
  config.emit = [&](std::string_view event, const base::Json& payload) {
    if (event == "tray://action") events.push_back(payload);
  };
  config.exit = [&](int) { ++exits; };
  auto started = app::tray::TrayDesktop::start(*window, config);
  ASSERT_TRUE(started) << started.error().message;
  auto& tray = **started;
  app::tray::TrayContext& ctx = tray.context();

  // The tray host learns of the icon and reads its menu.
  ASSERT_TRUE(d::pump_until([&] { return desktop.item().has_value(); })) << "the icon never registered";
  const auto [item_bus, item_path] = *desktop.item();
  GVariant* menu_prop = d::call(item_bus, item_path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(menu_prop, nullptr);
  GVariant* menu_path_v = nullptr;
  g_variant_get(menu_prop, "(v)", &menu_path_v);
  const std::string menu_path = g_variant_get_string(menu_path_v, nullptr);
  g_variant_unref(menu_path_v);
  g_variant_unref(menu_prop);

  auto layout = [&] {
    GVariant* reply = d::call(item_bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    auto out = d::read_layout(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  };
  const auto menu = layout();
  std::vector<std::string> labels;
  for (const auto& c : menu.children)
    if (!c.label.empty()) labels.push_back(c.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"显示主窗口", "开机自动启动", "关闭窗口时最小化到托盘",
                                              "关于 TILVARON", "退出 TILVARON"}));

  // Clicking "about" shows the window and tells the page.
  const auto* about = d::find_label(menu, "关于 TILVARON");
  ASSERT_NE(about, nullptr);
  window->hide();
  GVariant* clicked = d::call(item_bus, menu_path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", about->id, "clicked", g_variant_new_int32(0), 0u));
  if (clicked) g_variant_unref(clicked);
  ASSERT_TRUE(d::pump_until([&] { return !events.empty(); }));
  EXPECT_EQ(events.back()["action"], "about");
  EXPECT_TRUE(window->is_visible());

  // The start-at-log-in switch writes the autostart entry, and the rebuilt menu shows it.
  const auto* autostart = d::find_label(menu, "开机自动启动");
  ASSERT_NE(autostart, nullptr);
  GVariant* toggled = d::call(item_bus, menu_path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", autostart->id, "clicked", g_variant_new_int32(0), 0u));
  if (toggled) g_variant_unref(toggled);
  EXPECT_TRUE(
      d::pump_until([&] { return std::filesystem::exists(dir / "autostart" / "quorvel-app.desktop"); }));

  // A middle click stands in for the left click: no unread, so it toggles the window.
  window->hide();
  GVariant* activated = d::call(item_bus, item_path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                                g_variant_new("(ii)", 0, 0));
  if (activated) g_variant_unref(activated);
  EXPECT_TRUE(d::pump_until([&] { return window->is_visible(); }));

  // Notifications, asked for from a worker thread as the command lane does.
  auto notify = [&](std::string title) {
    auto shown = std::async(std::launch::async,
                            [&ctx, title] { return app::tray::notify_new_message(ctx, title, "hi", true); });
    d::pump_until([&] { return shown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return shown.get();
  };
  EXPECT_TRUE(notify("Bob"));
  EXPECT_FALSE(notify("refuse"));  // the server would not show it
  auto notes = desktop.notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].summary, "Bob");
  EXPECT_EQ(notes[0].body, "hi");
  EXPECT_EQ(notes[0].app_name, "TILVARON");
  // The sound theme's name of the instant-message sound.
  EXPECT_EQ(notes[0].sound_name, "message-new-instant");

  // Closing the window hides it to the tray with the hint, once.
  GtkWindow* gtk = GTK_WINDOW(window->native_window());
  gtk_window_close(gtk);
  EXPECT_TRUE(d::pump_until([&] { return !window->is_visible() && desktop.notifications().size() == 2; }));
  notes = desktop.notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].summary, "TILVARON 仍在后台运行");
  EXPECT_FALSE(notes[1].sound_name);
  EXPECT_NE(d::read_text(dir / "tray.json").find("\"closeHintShown\": true"), std::string::npos);
  window->show();
  gtk_window_close(gtk);
  EXPECT_TRUE(d::pump_until([&] { return !window->is_visible(); }));
  EXPECT_EQ(desktop.notifications().size(), 2u);
  EXPECT_EQ(exits, 0);

  // The default shortcut, pressed through the X server, brings the hidden window back.
  auto press_shortcut = [] {
    GError* error = nullptr;
    const gchar* press[] = {"xdotool", "key", "ctrl+alt+z", nullptr};
    const bool spawned = g_spawn_async(nullptr, const_cast<gchar**>(press), nullptr, G_SPAWN_SEARCH_PATH,
                                       nullptr, nullptr, nullptr, &error) != FALSE;
    EXPECT_TRUE(spawned) << "xdotool: " << (error ? error->message : "?");
    if (error) g_error_free(error);
  };
  press_shortcut();
  EXPECT_TRUE(d::pump_until([&] { return window->is_visible(); })) << "the shortcut did not show the window";
  // Pressed again while the window is in front, it hides the window. GTK may still call the
  // window active from before it was hidden while the X server has not given it the input focus
  // yet; the toggle asks the server during the key grab, so wait for the server's answer too.
  EXPECT_TRUE(d::pump_until([&] {
    return gtk_window_is_active(gtk) != FALSE && shell::x11_has_input_focus(gtk);
  })) << "the window never got the focus";
  press_shortcut();
  EXPECT_TRUE(d::pump_until([&] { return !window->is_visible(); })) << "the shortcut did not hide the window";

  // A combination another program holds: the failure says that once, and what to do.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode q = XKeysymToKeycode(other, XK_Q);
  XGrabKey(other, q, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  const auto held = app::tray::register_hotkey(ctx, "Control+Alt+Q");
  XCloseDisplay(other);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "快捷键注册失败（可能已被其它程序占用）：请换一个组合键");

  started->reset();
  window.reset();
}

// The menu as the host reads it: each kind of entry with the properties the host draws it
// from, and clicks on the rebuilt menu reach the item's action.
TEST(TrayDesktop, MenuEntriesAsTheHostReadsThem) {
  if (const std::string missing = d::desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;

  FakeDesktopBus desktop;
  test_support::TempDir dir;
  std::vector<std::string> chosen;
  shell::TrayIconConfig config;
  config.picture_dir = dir / "pictures";
  config.on_menu = [&](const std::string& id) { chosen.push_back(id); };
  using Item = shell::TrayMenuItem;
  using Kind = Item::Kind;
  auto entry = [](Kind kind, std::string id, std::string text) {
    Item i;
    i.kind = kind;
    i.id = std::move(id);
    i.text = std::move(text);
    return i;
  };
  auto menu_with = [&](bool checked) {
    Item off = entry(Kind::Item, "head", "在线");
    off.enabled = false;
    Item on = entry(Kind::Check, "autostart", "开机自动启动");
    on.checked = checked;
    Item sub = entry(Kind::Submenu, "unread", "未读消息（2）");
    sub.children = {entry(Kind::Item, "conv:7", "bob_smith（2）"), entry(Kind::Separator, "", ""),
                    entry(Kind::Item, "readall", "全部标为已读")};
    Item quit = entry(Kind::Item, "quit", "退出 TILVARON");
    quit.accelerator = "CmdOrCtrl+Q";
    return shell::TrayMenu{off, entry(Kind::Separator, "", ""), on, sub, quit};
  };
  auto icon = shell::TrayIcon::create(config, shell::TrayImage{1, 1, {0, 0, 0, 255}}, menu_with(false));
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(d::pump_until([&] { return desktop.item().has_value() && icon->shown_by_host(); }))
      << "the icon never registered";
  const auto item = *desktop.item();
  icon->set_menu(menu_with(true));
  const d::MenuNode menu = d::host_layout(item.first, "/MenuBar");
  ASSERT_EQ(menu.children.size(), 5u);

  using Props = std::map<std::string, std::string>;
  const struct {
    std::vector<std::size_t> at;  // the path of child indexes from the root
    Props props;
  } cases[] = {
      {{0}, Props{{"enabled", "false"}, {"label", "'在线'"}}},
      {{1}, Props{{"type", "'separator'"}}},
      {{2}, Props{{"label", "'开机自动启动'"}, {"toggle-type", "'checkmark'"}, {"toggle-state", "1"}}},
      {{3}, Props{{"children-display", "'submenu'"}, {"label", "'未读消息（2）'"}}},
      // An underscore is the text's own, not a mnemonic.
      {{3, 0}, Props{{"label", "'bob__smith（2）'"}}},
      {{3, 1}, Props{{"type", "'separator'"}}},
      {{3, 2}, Props{{"label", "'全部标为已读'"}}},
      {{4}, Props{{"label", "'退出 TILVARON'"}, {"shortcut", "[['Control', 'q']]"}}},
  };
  for (const auto& c : cases) {
    const d::MenuNode* node = &menu;
    for (std::size_t i : c.at) {
      ASSERT_LT(i, node->children.size());
      node = &node->children[i];
    }
    Props seen = node->props;
    for (const char* shown : {"visible", "enabled"})  // so unless "false"
      if (seen.count(shown) && seen[shown] == "true") seen.erase(shown);
    EXPECT_EQ(seen, c.props) << "entry " << c.at.back() << " of depth " << c.at.size();
  }

  // A click on the rebuilt menu reaches the item's action.
  const int readall = menu.children[3].children[2].id;
  GVariant* clicked = d::call(item.first, "/MenuBar", "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", readall, "clicked", g_variant_new_int32(0), 0u));
  if (clicked) g_variant_unref(clicked);
  ASSERT_TRUE(d::pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"readall"});
}

// A menu rebuilt on every incoming message leaves nothing behind: the menu server's items of
// a replaced menu are freed, and the heap in use stays where one menu leaves it.
TEST(TrayDesktop, RebuiltMenuLeavesNothingBehind) {
  if (const std::string missing = d::desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;

  FakeDesktopBus desktop;
  test_support::TempDir dir;
  shell::TrayIconConfig config;
  config.picture_dir = dir / "pictures";
  // The application's menu as the unread count changes: every kind of entry, a shortcut too.
  auto menu_for = [](int unread) {
    using Item = shell::TrayMenuItem;
    Item show;
    show.id = "show";
    show.text = "显示主窗口";
    Item line;
    line.kind = Item::Kind::Separator;
    Item conv;
    conv.id = "conv:1";
    conv.text = "Bob（" + std::to_string(unread) + "）";
    Item sub;
    sub.kind = Item::Kind::Submenu;
    sub.id = "unread";
    sub.text = "未读消息（" + std::to_string(unread) + "）";
    sub.children = {conv, line};
    Item on;
    on.kind = Item::Kind::Check;
    on.id = "closetray";
    on.text = "关闭窗口时最小化到托盘";
    on.checked = unread % 2 == 0;
    Item quit;
    quit.id = "quit";
    quit.text = "退出 TILVARON";
    quit.accelerator = "CmdOrCtrl+Q";
    return shell::TrayMenu{show, sub, line, on, quit};
  };
  d::ItemCount::start();
  auto icon = shell::TrayIcon::create(config, shell::TrayImage{1, 1, {0, 0, 0, 255}}, menu_for(0));
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(d::pump_until([&] { return desktop.item().has_value() && icon->shown_by_host(); }))
      << "the icon never registered";
  const auto item = *desktop.item();

  // Each rebuild runs to its end (the server's layout signal included); then the bus takes
  // every message queued, so that none is counted as heap still in use.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto rebuild = [&](int from, int to) {
    for (int unread = from; unread <= to; ++unread) {
      icon->set_menu(menu_for(unread));
      d::drain_main_context();
    }
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    d::drain_main_context();
  };
  // The heap in use after each block of rebuilds, in two halves. What the pools hold at a
  // moment comes and goes by up to a hundred kilobytes or two; the least of a half is the
  // floor it stands on, which a block kept per rebuild (an accelerator's entry in a GTK menu
  // was some 180 bytes) raises by more than a megabyte from one half to the next.
  constexpr int kBlock = 2000;
  constexpr int kBlocks = 10;
  constexpr int kWarmBlocks = 3;
  rebuild(1, kWarmBlocks * kBlock);  // GLib's and the allocator's pools and caches fill first
  const int live = d::live_menu_objects();
  ASSERT_GT(live, 0);
  std::vector<long> heap;
  for (int b = 0; b < kBlocks; ++b) {
    const int first = (kWarmBlocks + b) * kBlock + 1;
    rebuild(first, first + kBlock - 1);
    heap.push_back(static_cast<long>(mallinfo2().uordblks));
  }
  const int last_unread = (kWarmBlocks + kBlocks) * kBlock;
  EXPECT_LE(d::live_menu_objects(), live);
  const long early = *std::min_element(heap.begin(), heap.begin() + kBlocks / 2);
  const long late = *std::min_element(heap.begin() + kBlocks / 2, heap.end());
  EXPECT_LT(late - early, 512 * 1024) << (late - early) / (kBlocks / 2 * kBlock) << " bytes more per rebuild";
  g_object_unref(bus);

  // The host reads the latest menu.
  const d::MenuNode menu = d::host_layout(item.first, "/MenuBar");
  ASSERT_EQ(menu.children.size(), 5u);
  EXPECT_EQ(menu.children[1].label, "未读消息（" + std::to_string(last_unread) + "）");
}

// A model pushed with nothing the menu shows changed (the page pushes one on every change)
// keeps the tree the host holds: no layout signal, the same revision. A model that changes an
// entry moves both, and the host reads the new entry.
TEST(TrayDesktop, AModelThatShowsTheSameMenuKeepsTheHostsTree) {
  if (const std::string missing = d::desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;

  FakeDesktopBus desktop;
  test_support::TempDir dir;
  auto window = shell::AppWindow::create(shell::WindowConfig{}, shell::EmbeddedAssets{},
                                         [](const shell::IpcRequest&, shell::IpcReply) { return false; });
  app::tray::TrayDesktopConfig config = d::tray_config(dir);
  auto started = app::tray::TrayDesktop::start(*window, config);
  ASSERT_TRUE(started) << started.error().message;
  app::tray::TrayContext& ctx = (*started)->context();
  ASSERT_TRUE(d::pump_until([&] { return desktop.item().has_value() && ctx.icon.shown_in_tray(); }))
      << "the icon never registered";
  const auto [item_bus, item_path] = *desktop.item();
  const std::string menu_path = d::item_string({item_bus, item_path}, "Menu");

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::vector<guint> revisions;  // of each layout signal
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, item_bus.c_str(), "com.canonical.dbusmenu", "LayoutUpdated", menu_path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        guint revision = 0;
        gint parent = 0;
        g_variant_get(params, "(ui)", &revision, &parent);
        static_cast<std::vector<guint>*>(data)->push_back(revision);
      },
      &revisions, nullptr);
  // Answered only once the match rule is in place.
  GVariant* ping = d::call(item_bus, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr);
  if (ping) g_variant_unref(ping);
  auto revision_now = [&] {
    GVariant* reply = d::call(item_bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    guint revision = 0;
    GVariant* root = nullptr;
    if (reply) {
      g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
      g_variant_unref(root);
      g_variant_unref(reply);
    }
    return revision;
  };

  app::tray::Model model;
  model.loggedIn = true;
  model.user = "alice";
  model.status = "online";
  model.connected = true;
  model.unread = 3;
  // Longer than the menu shows of a name.
  model.convos = {{"7", "abcdefghijklmnopqrstuvwxyz", 3}};
  app::tray::sync_tray_model(ctx, model);
  // The server counts its revision as the menu is set and signals it when idle, the changes since
  // the last signal in one. A signal of the menu served before this one (the start-up's, once the
  // host took the icon) can still be on its way: only a signal of this revision or later tells
  // that none of an earlier one is left to come.
  const guint served = revision_now();
  ASSERT_TRUE(d::pump_until([&] { return !revisions.empty() && revisions.back() >= served; }))
      << "the signed-in menu was never served";
  revisions.clear();

  const struct {
    const char* what;
    std::function<void(app::tray::Model&)> change;
  } unseen[] = {
      {"another time zone", [](app::tray::Model& m) { m.tzOffsetMin = 480; }},
      {"a name changed past what is shown",
       [](app::tray::Model& m) { m.convos[0].name = "abcdefghijklmnopqr-and-more"; }},
  };
  for (const auto& c : unseen) {
    app::tray::Model pushed = model;
    c.change(pushed);
    app::tray::sync_tray_model(ctx, pushed);
    d::drain_main_context();
    EXPECT_EQ(revision_now(), served) << c.what;
  }
  // A refresh with nothing changed, as the watch of a mute makes each round.
  app::tray::refresh_tray_menu(ctx);
  d::drain_main_context();
  EXPECT_EQ(revision_now(), served) << "refresh";

  // A new message: the unread count is an entry the menu shows. Its layout signal is the first
  // since the signed-in menu's (the signals arrive in the order they were sent).
  model.unread = 4;
  model.convos[0].count = 4;
  app::tray::sync_tray_model(ctx, model);
  ASSERT_TRUE(d::pump_until([&] { return !revisions.empty(); })) << "the changed menu was never served";
  EXPECT_EQ(revisions.size(), 1u);
  EXPECT_GT(revisions.front(), served);
  EXPECT_GT(revision_now(), served);
  const d::MenuNode menu = d::host_layout(item_bus, menu_path);
  EXPECT_NE(d::find_label(menu, "未读消息（4）"), nullptr);
  EXPECT_NE(d::find_label(menu, "abcdefghijklmnopqr（4）"), nullptr);

  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
  started->reset();
  window.reset();
}

// The item as a host sees it, its change signals, and a restarted tray host: the watcher
// gives up its name and takes it again, and the icon registers with it again.
TEST(TrayDesktop, ItemPropertiesSignalsAndRegistrationAfterTheWatcherReturns) {
  if (const std::string missing = d::desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;

  FakeDesktopBus desktop;
  test_support::TempDir dir;
  int clicks = 0;
  shell::TrayIconConfig config;
  config.picture_dir = dir / "pictures";
  config.on_click = [&] { ++clicks; };
  // Two pixels, opaque red and half-transparent blue.
  const shell::TrayImage picture{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  shell::TrayMenuItem show;
  show.id = "show";
  show.text = "显示主窗口";
  auto icon = shell::TrayIcon::create(config, picture, shell::TrayMenu{show});
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(d::pump_until([&] { return desktop.item().has_value() && icon->shown_by_host(); }))
      << "the icon never registered";
  const auto item = *desktop.item();

  const struct {
    const char* property;
    std::string expected;
  } strings[] = {
      {"Id", "quorvel-app"},
      {"Category", "Communications"},
      {"Status", "Active"},
      {"Title", "TILVARON"},
      {"Menu", "/MenuBar"},
      {"ItemIsMenu", "false"},
      {"ToolTip", "('', [], 'TILVARON', '')"},
  };
  for (const auto& c : strings) EXPECT_EQ(d::item_string(item, c.property), c.expected) << c.property;
  const std::string icon_name = d::item_string(item, "IconName");
  EXPECT_TRUE(std::filesystem::exists(icon_name)) << icon_name;
  // The pixels as ARGB in network order.
  EXPECT_EQ(d::item_string(item, "IconPixmap"), "[(2, 1, [0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff])]");

  // A changed tooltip and picture are announced, and read back changed.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::vector<std::string> signals;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, item.first.c_str(), "org.kde.StatusNotifierItem", nullptr, item.second.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
         gpointer data) { static_cast<std::vector<std::string>*>(data)->push_back(signal); },
      &signals, nullptr);
  // Answered only once the match rule is in place.
  GVariant* ping = d::call(item.first, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr);
  if (ping) g_variant_unref(ping);
  icon->set_tooltip("TILVARON 3");
  icon->set_image(shell::TrayImage{1, 1, {0, 255, 0, 255}});
  EXPECT_TRUE(d::pump_until([&] { return signals.size() >= 3; }));
  EXPECT_EQ(signals, (std::vector<std::string>{"NewTitle", "NewToolTip", "NewIcon"}));
  EXPECT_EQ(d::item_string(item, "Title"), "TILVARON 3");
  EXPECT_NE(d::item_string(item, "IconName"), icon_name);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);

  // The left click and the middle click both reach the click handler.
  for (const char* method : {"Activate", "SecondaryActivate"}) {
    GVariant* reply =
        d::call(item.first, item.second, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 0, 0));
    if (reply) g_variant_unref(reply);
  }
  EXPECT_TRUE(d::pump_until([&] { return clicks == 2; }));

  // The tray host goes away: the icon no longer counts as shown.
  desktop.drop_watcher();
  EXPECT_TRUE(d::pump_until([&] { return !icon->shown_by_host(); }));
  // It comes back: the icon registers again, with its menu still served.
  desktop.return_watcher();
  ASSERT_TRUE(d::pump_until([&] { return desktop.item().has_value() && icon->shown_by_host(); }))
      << "the icon did not register again";
  EXPECT_EQ(*desktop.item(), item);
  GVariant* reply = d::call(item.first, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(reply, nullptr);
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  const auto menu = d::read_layout(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  ASSERT_EQ(menu.children.size(), 1u);
  EXPECT_EQ(menu.children[0].label, "显示主窗口");
}

// Another program's window holds the input focus and is destroyed while the focus check asks
// the X server about it: the check answers "not ours", and the process lives on (the toolkit's
// own handler of X errors ends the process on an error nobody expected).
TEST(TrayFocusCheck, AnotherProgramsFocusedWindowGoneMidCheckIsNotOurs) {
  if (const std::string missing = d::desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;

  GtkWidget* ours = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(ours);
  ASSERT_TRUE(d::pump_until([&] {
    GdkWindow* gdk = gtk_widget_get_window(ours);
    return gdk != nullptr && gdk_window_is_viewable(gdk);
  })) << "our window was never shown";

  const gchar* argv[] = {TV_X_FOCUS_CHURN, "20000", nullptr};
  GPid churn = 0;
  gint churn_out = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                       nullptr, nullptr, &churn, nullptr, &churn_out, nullptr, &error))
      << (error ? error->message : "?");
  FILE* said = fdopen(churn_out, "r");
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, said), nullptr) << "the other program never focused a window";
  EXPECT_STREQ(line, "ready\n");

  int checks = 0;
  int answered_ours = 0;
  int status = 0;
  while (waitpid(churn, &status, WNOHANG) != churn) {
    if (shell::x11_has_input_focus(ours)) ++answered_ours;
    ++checks;
  }
  std::fclose(said);
  g_spawn_close_pid(churn);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program ended with " << status;
  EXPECT_GT(checks, 0);
  EXPECT_EQ(answered_ours, 0) << "of " << checks << " checks";

  // Our own window with the focus is still ours.
  GdkDisplay* display = gtk_widget_get_display(ours);
  gdk_x11_display_error_trap_push(display);
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gtk_widget_get_window(ours)),
                 RevertToPointerRoot, CurrentTime);
  XSync(GDK_DISPLAY_XDISPLAY(display), False);
  EXPECT_EQ(gdk_x11_display_error_trap_pop(display), 0);
  EXPECT_TRUE(shell::x11_has_input_focus(ours));
  gtk_widget_destroy(ours);
}

namespace tray_desktop_test_detail {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// This process's name on the session bus, where the tray icon serves.
std::string own_bus_name() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name = g_dbus_connection_get_unique_name(bus);
  g_object_unref(bus);
  return name;
}

// Whether this process's item and its menu answer on the bus.
bool item_served() {
  const std::string own = own_bus_name();
  GVariant* id = try_call(own, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"));
  GVariant* menu = try_call(own, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  const bool served = id != nullptr && menu != nullptr;
  if (id) g_variant_unref(id);
  if (menu) g_variant_unref(menu);
  return served;
}

// The items the watcher that owns its name has registered, as it lists them.
std::vector<std::string> watcher_items() {
  GVariant* reply = try_call(kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"));
  std::vector<std::string> out;
  if (!reply) return out;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
    const gchar** items = g_variant_get_strv(value, nullptr);
    for (const gchar** i = items; *i != nullptr; ++i) out.emplace_back(*i);
    g_free(items);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// Whether the watcher lists this process's item ("name" or "name/path").
bool listed_by_watcher() {
  const std::string own = own_bus_name();
  const auto items = watcher_items();
  return std::any_of(items.begin(), items.end(),
                     [&](const std::string& i) { return i == own || i.starts_with(own + "/"); });
}

}  // namespace tray_desktop_test_detail

// A watcher refuses the item (it owns its name but does not serve its object yet, as Debian's
// does for a moment after it starts): the item is registered again after a short pause, with a
// watcher that comes back and with one that starts after the icon, and its menu is read.
TEST(TrayHostWatcher, ARefusedRegistrationIsTriedAgainWhileTheWatcherOwnsItsName) {
  if (const std::string missing = d::desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;

  const struct {
    const char* what;
    bool later;  // the watcher starts once the icon is on the bus
    int refusals;
  } cases[] = {
      {"a watcher that comes back and refuses twice", false, 2},
      {"a watcher that starts after the icon and refuses once", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FakeDesktopBus> desktop;
    if (!c.later) desktop.emplace();
    test_support::TempDir dir;
    shell::TrayIconConfig config;
    config.picture_dir = dir / "pictures";
    shell::TrayMenuItem show;
    show.id = "show";
    show.text = "显示主窗口";
    auto icon =
        shell::TrayIcon::create(config, shell::TrayImage{1, 1, {0, 0, 0, 255}}, shell::TrayMenu{show});
    ASSERT_NE(icon, nullptr);
    if (c.later) {
      ASSERT_TRUE(d::pump_until(&d::item_served)) << "the icon never reached the bus";
      d::drain_main_context();
      desktop.emplace(c.refusals);
    } else {
      ASSERT_TRUE(d::pump_until([&] { return desktop->item().has_value() && icon->shown_by_host(); }))
          << "the icon never registered";
      desktop->drop_watcher();
      ASSERT_TRUE(d::pump_until([&] { return !icon->shown_by_host(); }));
      desktop->return_watcher(c.refusals);
    }
    const bool registered =
        d::pump_until([&] { return desktop->item().has_value() && icon->shown_by_host(); });
    EXPECT_TRUE(registered) << "the icon was not registered after " << desktop->refused() << " refusals";
    EXPECT_EQ(desktop->refused(), c.refusals);
    if (!registered) continue;
    const d::MenuNode menu = d::host_layout(desktop->item()->first, "/MenuBar");
    ASSERT_EQ(menu.children.size(), 1u);
    EXPECT_EQ(menu.children[0].label, "显示主窗口");
  }
}

// A watcher that owns its name but serves its object only after more refusals than the quick
// tries: the item keeps being registered again at the slower pace while the watcher keeps its
// name, and is registered once the watcher serves (the pauses shortened here).
TEST(TrayHostWatcher, AWatcherThatServesLateIsStillRegistered) {
  if (const std::string missing = d::desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
  test_support::TempDir dir;
  shell::TrayIconConfig config;
  config.picture_dir = dir / "pictures";
  config.retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
  config.retry_every = std::chrono::milliseconds(5);
  shell::TrayMenuItem show;
  show.id = "show";
  show.text = "显示主窗口";
  auto icon = shell::TrayIcon::create(config, shell::TrayImage{1, 1, {0, 0, 0, 255}}, shell::TrayMenu{show});
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(d::pump_until(&d::item_served)) << "the icon never reached the bus";
  d::drain_main_context();
  constexpr int kRefusals = 12;  // well past the two quick tries
  FakeDesktopBus desktop(kRefusals);
  const bool registered = d::pump_until([&] { return desktop.item().has_value() && icon->shown_by_host(); });
  EXPECT_TRUE(registered) << "the icon was not registered after " << desktop.refused() << " refusals";
  EXPECT_EQ(desktop.refused(), kRefusals);
}

// The tray host's watcher as Debian ships it, started after the application's tray and restarted
// while it runs: the item is registered with each new watcher, and its menu is read.
TEST(TrayHostWatcher, DebiansWatcherStartedLaterAndRestarted) {
  if (const std::string missing = d::desktop_missing(); !missing.empty()) GTEST_SKIP() << missing;
  gchar* program = g_find_program_in_path("status-notifier-watcher");
  if (program == nullptr)
    GTEST_SKIP() << "needs status-notifier-watcher (haskell-status-notifier-item-utils)";
  ASSERT_TRUE(d::watcher_items().empty()) << "another watcher owns the name on this bus";

  test_support::TempDir dir;
  auto window = shell::AppWindow::create(shell::WindowConfig{}, shell::EmbeddedAssets{},
                                         [](const shell::IpcRequest&, shell::IpcReply) { return false; });
  app::tray::TrayDesktopConfig config = d::tray_config(dir);
  auto started = app::tray::TrayDesktop::start(*window, config);
  ASSERT_TRUE(started) << started.error().message;
  app::tray::TrayContext& ctx = (*started)->context();
  ASSERT_TRUE(d::pump_until(&d::item_served)) << "the icon never reached the bus";
  d::drain_main_context();
  const std::string own = d::own_bus_name();
  const std::string menu_path = d::item_string({own, "/StatusNotifierItem"}, "Menu");

  // The first watcher starts after the tray; each later one replaces a watcher that ended.
  constexpr int kWatchers = 4;
  for (int n = 0; n < kWatchers; ++n) {
    SCOPED_TRACE("watcher " + std::to_string(n + 1));
    const gchar* argv[] = {program, nullptr};
    GPid watcher = 0;
    GError* error = nullptr;
    ASSERT_TRUE(
        g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &watcher, &error))
        << (error ? error->message : "?");
    EXPECT_TRUE(d::pump_until([&] { return ctx.icon.shown_in_tray(); })) << "the icon was not registered";
    EXPECT_TRUE(d::pump_until(&d::listed_by_watcher)) << "the watcher does not list the icon";
    const d::MenuNode menu = d::host_layout(own, menu_path);
    EXPECT_NE(d::find_label(menu, "退出 TILVARON"), nullptr) << "the menu was not read";
    kill(watcher, SIGTERM);
    int status = 0;
    waitpid(watcher, &status, 0);
    g_spawn_close_pid(watcher);
    EXPECT_TRUE(d::pump_until([&] { return !ctx.icon.shown_in_tray(); })) << "the ended watcher still counts";
  }
  g_free(program);
  started->reset();
  window.reset();
}

}  // namespace tray_desktop_test
