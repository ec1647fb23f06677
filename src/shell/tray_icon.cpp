#include "shell/tray_icon.hpp"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/menuitem.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <system_error>

#include "base/background.hpp"
#include "base/log.hpp"

namespace shell {
namespace tray_icon_detail {

constexpr base::Logger kLog{"quorvel_app_lib::tray"};
constexpr const char* kItemIdKey = "tv-tray-item-id";

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node->interfaces[0];
}

// FNV-1a over the pixels: names the picture's file, so that a changed picture gets a
// new path and the host does not show a cached one.
std::string picture_name(const TrayImage& image) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : image.rgba) h = (h ^ b) * 1099511628211ull;
  char out[48];
  std::snprintf(out, sizeof out, "tray-%dx%d-%016llx.png", image.width, image.height,
                static_cast<unsigned long long>(h));
  return out;
}

// The picture as the protocol's pixmap list: one ARGB32 image, bytes in network order.
GVariant* pixmaps(const TrayImage& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  if (pixels > 0 && image.rgba.size() >= pixels * 4) {
    std::vector<std::uint8_t> argb(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
      argb[i * 4] = image.rgba[i * 4 + 3];
      argb[i * 4 + 1] = image.rgba[i * 4];
      argb[i * 4 + 2] = image.rgba[i * 4 + 1];
      argb[i * 4 + 3] = image.rgba[i * 4 + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", image.width, image.height, bytes);
  }
  return g_variant_builder_end(&list);
}

// Where a menu item's click goes: shared by the items of every menu built, and told when
// the icon is gone, since the menu server may still hold an item of a replaced menu (a
// click on it waiting to be handled).
struct MenuTarget {
  const std::function<void(const std::string&)>* on_menu;  // the icon's; null once it is gone
};

void release_target(gpointer data, GClosure*) { g_rc_box_release(data); }

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* target = static_cast<MenuTarget*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id && target->on_menu && *target->on_menu) (*target->on_menu)(id);
}

// A host reads an underscore as the mark of a mnemonic: the text's own are doubled.
std::string host_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// "CmdOrCtrl+Q" style, shown beside the item (Control on this platform).
void set_shortcut(DbusmenuMenuitem* item, const std::string& accelerator) {
  std::string gtk_form;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = accelerator.find('+', start);
    const std::string part =
        accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      gtk_form += part;
      break;
    }
    gtk_form += (part == "Alt" ? "<Alt>" : part == "Shift" ? "<Shift>" : "<Control>");
    start = plus + 1;
  }
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk_form.c_str(), &key, &mods);
  if (key != 0) dbusmenu_menuitem_property_set_shortcut(item, key, mods);
}

// The menu as the server's items, appended to `parent`. The parent holds each child: the
// whole tree goes with its root.
void append_items(DbusmenuMenuitem* parent, const TrayMenu& items, MenuTarget* target) {
  for (const TrayMenuItem& entry : items) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.kind == TrayMenuItem::Kind::Separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, host_label(entry.text).c_str());
      g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
    }
    if (!entry.enabled) dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    switch (entry.kind) {
      case TrayMenuItem::Kind::Check:
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                         : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        break;
      case TrayMenuItem::Kind::Submenu:
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        append_items(item, entry.children, target);
        break;
      case TrayMenuItem::Kind::Item:
      case TrayMenuItem::Kind::Separator:
        break;
    }
    if (entry.kind == TrayMenuItem::Kind::Item || entry.kind == TrayMenuItem::Kind::Check) {
      g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&on_item_activated),
                            g_rc_box_acquire(target), &release_target, GConnectFlags{});
    }
    if (!entry.accelerator.empty()) set_shortcut(item, entry.accelerator);
    dbusmenu_menuitem_child_append(parent, item);
    g_object_unref(item);
  }
}

}  // namespace tray_icon_detail

// The item is served on the session bus by this object itself: the connection is asked
// for once, the item and its menu are exported on it, and only then is the tray host's
// watcher told of the item, each time a watcher owns its name.
struct TrayIcon::Impl {
  TrayIconConfig config;
  std::string icon_path;
  TrayImage image;
  std::string tooltip;
  TrayMenu menu;                                        // the current menu
  tray_icon_detail::MenuTarget* menu_target = nullptr;  // one reference of ours
  DbusmenuServer* menu_server = nullptr;
  gulong menu_exported_handler = 0;
  bool menu_exported = false;
  GCancellable* cancel = nullptr;
  GDBusConnection* bus = nullptr;
  guint item_registration = 0;
  guint watch = 0;
  unsigned watcher_generation = 0;  // counts the watcher's appearances; stale answers are dropped
  std::string watcher_owner;        // the unique name of the watcher registered with
  std::size_t retries = 0;          // registrations tried again with this watcher
  guint retry_source = 0;           // the pause before the next try
  bool connected = false;
  std::map<std::string, std::string> written;  // picture name -> path

  ~Impl() {
    if (cancel) {
      g_cancellable_cancel(cancel);
      g_object_unref(cancel);
    }
    if (watch) g_bus_unwatch_name(watch);
    if (retry_source) g_source_remove(retry_source);
    if (bus && item_registration) {
      // The host takes a passive item off the tray; the connection itself may live on.
      g_dbus_connection_emit_signal(bus, nullptr, tray_icon_detail::kItemPath,
                                    tray_icon_detail::kItemInterface, "NewStatus",
                                    g_variant_new("(s)", "Passive"), nullptr);
      g_dbus_connection_unregister_object(bus, item_registration);
    }
    if (bus) g_object_unref(bus);
    if (menu_server) {
      if (menu_exported_handler) g_signal_handler_disconnect(menu_server, menu_exported_handler);
      g_object_unref(menu_server);
    }
    if (menu_target) {
      menu_target->on_menu = nullptr;
      g_rc_box_release(menu_target);
    }
  }

  // The PNG file of `image`, written on first use; empty when it cannot be written.
  std::string picture_path(const TrayImage& image) {
    const std::string name = tray_icon_detail::picture_name(image);
    if (auto it = written.find(name); it != written.end()) return it->second;
    const std::filesystem::path path = config.picture_dir / name;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                 image.height, image.width * 4, nullptr, nullptr);
    GError* error = nullptr;
    const std::filesystem::path temp = path.string() + ".tmp";
    const bool saved = gdk_pixbuf_save(pixbuf, temp.c_str(), "png", &error, nullptr) != FALSE;
    g_object_unref(pixbuf);
    if (!saved) {
      tray_icon_detail::kLog.warn(std::string("tray picture not written: ") + (error ? error->message : "?"));
      if (error) g_error_free(error);
      return {};
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) return {};
    written[name] = path.string();
    return path.string();
  }

  void emit(const char* signal, GVariant* params = nullptr) {
    if (!bus || !item_registration) {
      if (params) g_variant_unref(g_variant_ref_sink(params));
      return;
    }
    g_dbus_connection_emit_signal(bus, nullptr, tray_icon_detail::kItemPath, tray_icon_detail::kItemInterface,
                                  signal, params, nullptr);
  }

  // Serves the current menu. The menu server asks for the bus on its own; until it has
  // exported its object the root stays unset, so that its first layout-updated signal
  // can only mean "exported".
  // The server holds the root it serves and lets go of the one it replaces, which frees
  // that menu whole.
  void serve_menu() {
    if (!menu_exported) return;
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    tray_icon_detail::append_items(root, menu, menu_target);
    dbusmenu_server_set_root(menu_server, root);
    g_object_unref(root);
  }

  static void on_menu_exported(DbusmenuServer* server, guint, gint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_signal_handler_disconnect(server, self->menu_exported_handler);
    self->menu_exported_handler = 0;
    self->menu_exported = true;
    self->serve_menu();
    self->watch_for_host();
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      // Cancelled means the icon is gone: `data` must not be touched.
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        tray_icon_detail::kLog.warn(std::string("tray icon: no session bus: ") + error->message);
      g_error_free(error);
      return;
    }
    auto* self = static_cast<Impl*>(data);
    self->bus = bus;
    static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_property, nullptr, {}};
    self->item_registration = g_dbus_connection_register_object(
        bus, tray_icon_detail::kItemPath, tray_icon_detail::item_interface(), &vtable, self, nullptr, &error);
    if (!self->item_registration) {
      tray_icon_detail::kLog.warn(std::string("tray icon not exported: ") + error->message);
      g_error_free(error);
      return;
    }
    self->watch_for_host();
  }

  // Once the item and its menu are both on the bus: registers with every watcher that
  // owns its name, now or later.
  void watch_for_host() {
    if (!bus || !item_registration || !menu_exported || watch) return;
    watch =
        g_bus_watch_name_on_connection(bus, tray_icon_detail::kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, this, nullptr);
  }

  struct Registering {
    Impl* self;
    unsigned generation;
  };

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->stop_retrying();
    ++self->watcher_generation;
    self->connected = false;
    self->watcher_owner = owner;
    self->retries = 0;
    self->register_item();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->stop_retrying();
    ++self->watcher_generation;
    self->connected = false;
  }

  void stop_retrying() {
    if (retry_source) g_source_remove(retry_source);
    retry_source = 0;
  }

  void register_item() {
    auto* pending = new Registering{this, watcher_generation};
    g_dbus_connection_call(bus, watcher_owner.c_str(), tray_icon_detail::kWatcherPath,
                           tray_icon_detail::kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", tray_icon_detail::kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, cancel, &Impl::on_registered, pending);
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->retry_source = 0;
    // What leaves it is logged: it must not unwind through the main loop, which would end it.
    base::run_job("tray icon registration retry", [self] { self->register_item(); });
    return G_SOURCE_REMOVE;
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    namespace d = tray_icon_detail;
    std::unique_ptr<Registering> pending(static_cast<Registering*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    Impl* self = pending->self;
    if (pending->generation != self->watcher_generation) {
      if (error) g_error_free(error);
      return;
    }
    if (!error) {
      self->connected = true;
      return;
    }
    const std::string cause = error->message;
    g_error_free(error);
    // The quick tries first, then the slower pace for as long as this watcher keeps its name (its
    // vanishing, or a new owner, stops the tries).
    const auto& delays = self->config.retry_delays;
    const bool quick = self->retries < delays.size();
    if (quick) {
      d::kLog.debug("tray host refused the icon, trying again: " + cause);
    } else if (self->retries == delays.size()) {
      d::kLog.warn("tray host still refuses the icon, trying again every " +
                   std::to_string(self->config.retry_every.count()) +
                   " ms while it keeps its name: " + cause);
    }
    const auto pause = quick ? delays[self->retries] : self->config.retry_every;
    ++self->retries;
    self->retry_source = g_timeout_add(static_cast<guint>(pause.count()), &Impl::on_retry, self);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    // The protocol's Activate is the left click; hosts that keep the left click for the
    // menu deliver the middle click as SecondaryActivate, which stands in for it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if ((name == "Activate" || name == "SecondaryActivate") && self->config.on_click) self->config.on_click();
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string prop = name;
    if (prop == "Category") return g_variant_new_string("Communications");
    if (prop == "Id") return g_variant_new_string(self->config.id.c_str());
    if (prop == "Title") return g_variant_new_string(self->tooltip.c_str());
    if (prop == "Status") return g_variant_new_string("Active");
    if (prop == "WindowId") return g_variant_new_int32(0);
    if (prop == "IconThemePath" || prop == "AttentionIconName") return g_variant_new_string("");
    if (prop == "IconName") return g_variant_new_string(self->icon_path.c_str());
    if (prop == "IconPixmap") return tray_icon_detail::pixmaps(self->image);
    if (prop == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &none, self->tooltip.c_str(), "");
    }
    if (prop == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (prop == "Menu") return g_variant_new_object_path(tray_icon_detail::kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

std::unique_ptr<TrayIcon> TrayIcon::create(TrayIconConfig config, const TrayImage& picture,
                                           const TrayMenu& menu) {
  std::error_code ec;
  std::filesystem::create_directories(config.picture_dir, ec);
  if (ec) return nullptr;
  std::filesystem::permissions(config.picture_dir, std::filesystem::perms::owner_all, ec);
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->tooltip = impl->config.tooltip;
  impl->image = picture;
  impl->menu_target = g_rc_box_new0(tray_icon_detail::MenuTarget);
  impl->menu_target->on_menu = &impl->config.on_menu;
  impl->icon_path = impl->picture_path(picture);
  impl->cancel = g_cancellable_new();
  impl->menu_server = dbusmenu_server_new(tray_icon_detail::kMenuPath);
  if (!impl->menu_server) return nullptr;
  impl->menu_exported_handler = g_signal_connect(impl->menu_server, DBUSMENU_SERVER_SIGNAL_LAYOUT_UPDATED,
                                                 G_CALLBACK(&Impl::on_menu_exported), impl.get());
  auto icon = std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
  icon->set_menu(menu);
  g_bus_get(G_BUS_TYPE_SESSION, icon->impl_->cancel, &Impl::on_bus, icon->impl_.get());
  return icon;
}

void TrayIcon::set_image(const TrayImage& image) {
  const std::string path = impl_->picture_path(image);
  if (path.empty()) return;
  impl_->image = image;
  impl_->icon_path = path;
  impl_->emit("NewIcon");
}

void TrayIcon::set_tooltip(const std::string& text) {
  if (text == impl_->tooltip) return;
  impl_->tooltip = text;
  impl_->emit("NewTitle");
  impl_->emit("NewToolTip");
}

// The model is pushed on every change (each message moves an unread count), much of which the
// menu does not show: the same entries keep the tree the host already holds, so that the host
// is not made to read the layout again and the server's revision stays where it is.
void TrayIcon::set_menu(const TrayMenu& menu) {
  if (menu == impl_->menu) return;
  impl_->menu = menu;
  impl_->serve_menu();
}

bool TrayIcon::shown_by_host() const { return impl_->connected; }

std::filesystem::path default_tray_picture_dir() {
  const char* runtime = g_get_user_runtime_dir();
  std::filesystem::path base =
      runtime ? std::filesystem::path(runtime) : std::filesystem::path(g_get_user_cache_dir());
  return base / "quorvel-app" / "tray";
}

}  // namespace shell
