#include "shell/tray_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <functional>
#include <map>
#include <system_error>

#include "base/log.hpp"

namespace shell {
namespace tray_icon_detail {

constexpr base::Logger kLog{"quorvel_app_lib::tray"};
constexpr const char* kItemIdKey = "tv-tray-item-id";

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

}  // namespace tray_icon_detail

struct TrayIcon::Impl {
  TrayIconConfig config;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkAccelGroup* accel = nullptr;
  GtkWidget* click_target = nullptr;           // the item a middle click activates, in the current menu
  std::map<std::string, std::string> written;  // picture name -> path
  bool connected = false;

  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (accel) g_object_unref(accel);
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

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id =
        static_cast<const char*>(g_object_get_data(G_OBJECT(item), tray_icon_detail::kItemIdKey));
    if (id && self->config.on_menu) self->config.on_menu(id);
  }

  // The middle click reaches the secondary-activate target through mnemonic-activate;
  // a pick from the menu comes as a plain activate.
  static gboolean on_secondary(GtkWidget*, gboolean, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->config.on_click) self->config.on_click();
    return TRUE;
  }

  static void on_connection(AppIndicator*, gboolean connected, gpointer data) {
    static_cast<Impl*>(data)->connected = connected != FALSE;
  }

  GtkWidget* build(const TrayMenu& items, bool top) {
    GtkWidget* shell_menu = gtk_menu_new();
    if (top) gtk_menu_set_accel_group(GTK_MENU(shell_menu), accel);
    for (const TrayMenuItem& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case TrayMenuItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case TrayMenuItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case TrayMenuItem::Kind::Submenu:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(item.children, false));
          break;
        case TrayMenuItem::Kind::Item:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind != TrayMenuItem::Kind::Separator) {
        g_object_set_data_full(G_OBJECT(widget), tray_icon_detail::kItemIdKey, g_strdup(item.id.c_str()),
                               g_free);
        if (item.kind != TrayMenuItem::Kind::Submenu)
          g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_activate), this);
      }
      if (!item.accelerator.empty()) add_accelerator(widget, item.accelerator);
      if (top && item.id == "show") {
        g_signal_connect(widget, "mnemonic-activate", G_CALLBACK(&Impl::on_secondary), this);
        click_target = widget;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell_menu), widget);
    }
    gtk_widget_show_all(shell_menu);
    return shell_menu;
  }

  // "CmdOrCtrl+Q" style: shown beside the item (Control on this platform).
  void add_accelerator(GtkWidget* widget, const std::string& accelerator) {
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
    if (key != 0) gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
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
  impl->accel = gtk_accel_group_new();
  const std::string path = impl->picture_path(picture);
  impl->indicator =
      app_indicator_new(impl->config.id.c_str(), path.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  if (!impl->indicator) return nullptr;
  g_signal_connect(impl->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&Impl::on_connection),
                   impl.get());
  app_indicator_set_title(impl->indicator, impl->config.tooltip.c_str());
  auto icon = std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
  icon->set_menu(menu);
  app_indicator_set_status(icon->impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return icon;
}

void TrayIcon::set_image(const TrayImage& image) {
  const std::string path = impl_->picture_path(image);
  if (!path.empty()) app_indicator_set_icon_full(impl_->indicator, path.c_str(), "TILVARON");
}

void TrayIcon::set_tooltip(const std::string& text) {
  app_indicator_set_title(impl_->indicator, text.c_str());
}

void TrayIcon::set_menu(const TrayMenu& menu) {
  // The indicator checks the middle-click target against its menu: set it once the new
  // menu is in place.
  app_indicator_set_secondary_activate_target(impl_->indicator, nullptr);
  impl_->click_target = nullptr;
  GtkWidget* built = impl_->build(menu, true);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(built));
  impl_->menu = built;
  if (impl_->click_target) app_indicator_set_secondary_activate_target(impl_->indicator, impl_->click_target);
}

bool TrayIcon::shown_by_host() const { return impl_->connected; }

std::filesystem::path default_tray_picture_dir() {
  const char* runtime = g_get_user_runtime_dir();
  std::filesystem::path base =
      runtime ? std::filesystem::path(runtime) : std::filesystem::path(g_get_user_cache_dir());
  return base / "quorvel-app" / "tray";
}

}  // namespace shell
