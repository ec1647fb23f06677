#include "app/tray/tray_desktop.hpp"

#include <cstdio>
#include <mutex>
#include <thread>

#include "app/tray/tray_actions.hpp"
#include "app/tray/tray_artwork.hpp"
#include "app/tray/tray_menu.hpp"
#include "app/tray/tray_prefs_commands.hpp"
#include "app/tray/tray_window_events.hpp"
#include "base/background.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "shell/app_window.hpp"
#include "shell/autostart.hpp"
#include "shell/hotkey_x11.hpp"
#include "shell/main_thread.hpp"
#include "shell/notify_dbus.hpp"
#include "shell/tray_icon.hpp"
#include "shell/tray_timer.hpp"
#include "shell/tray_window.hpp"

namespace app::tray {
namespace tray_desktop_detail {

constexpr base::Logger kLog{"quorvel_app_lib::tray"};

class DesktopWindow final : public TrayWindow {
 public:
  explicit DesktopWindow(shell::AppWindow& window) : ops_(window, tray_icon_image(TrayIconKind::Normal)) {}
  shell::TrayWindowOps& ops() { return ops_; }

  bool exists() override { return true; }
  bool is_visible() override {
    return shell::call([this] { return ops_.window().is_visible(); });
  }
  bool is_minimized() override {
    return shell::call([this] { return ops_.is_minimized(); });
  }
  bool is_focused() override {
    return shell::call([this] { return ops_.is_focused(); });
  }
  void unminimize() override {
    shell::call([this] { ops_.unminimize(); });
  }
  void show() override {
    shell::call([this] { ops_.window().show(); });
  }
  void hide() override {
    shell::call([this] { ops_.window().hide(); });
  }
  void minimize() override {
    shell::call([this] { ops_.minimize(); });
  }
  void set_focus() override {
    shell::call([this] { ops_.window().focus(); });
  }
  void request_attention() override {
    shell::call([this] { ops_.request_attention(); });
  }
  void set_overlay_icon(const shell::TrayImage* badge) override {
    shell::call([this, badge] { ops_.set_overlay_icon(badge); });
  }

 private:
  shell::TrayWindowOps ops_;
};

class DesktopIcon final : public TrayIconHost {
 public:
  void attach(std::unique_ptr<shell::TrayIcon> icon) { icon_ = std::move(icon); }
  bool exists() override { return icon_ != nullptr; }
  void set_image(const shell::TrayImage& image) override {
    shell::call([this, &image] { icon_->set_image(image); });
  }
  void set_tooltip(const std::string& text) override {
    shell::call([this, &text] { icon_->set_tooltip(text); });
  }
  void set_menu(const shell::TrayMenu& menu) override {
    shell::call([this, &menu] { icon_->set_menu(menu); });
  }
  bool shown_in_tray() override {
    return shell::call([this] { return icon_->shown_by_host(); });
  }

 private:
  std::unique_ptr<shell::TrayIcon> icon_;
};

class DesktopNotifier final : public Notifier {
 public:
  bool show(const Notification& n) override {
    shell::DesktopNotification note{"TILVARON", n.title, n.body, n.sound_name};
    if (shell::on_main_thread()) {
      // Never wait for the notification server on the main thread; nothing there
      // needs the answer (the one-time close hint).
      base::start_thread("desktop notification", [note] {
        (void)shell::send_desktop_notification(note);
      }).detach();
      return true;
    }
    auto sent = shell::send_desktop_notification(note);
    if (!sent) kLog.warn("notification not shown: " + sent.error().message);
    return sent.has_value();
  }
};

class DesktopHotkeys final : public HotkeyHost {
 public:
  void attach(std::unique_ptr<shell::X11Hotkeys> hotkeys) { hotkeys_ = std::move(hotkeys); }
  base::Status register_hotkey(const shell::Hotkey& hotkey) override {
    if (!hotkeys_) return base::fail(shell::kNoX11DisplayText);
    return shell::call([this, &hotkey] { return hotkeys_->register_hotkey(hotkey); });
  }
  void unregister_hotkey(const shell::Hotkey& hotkey) override {
    if (hotkeys_) shell::call([this, &hotkey] { hotkeys_->unregister_hotkey(hotkey); });
  }

 private:
  std::unique_ptr<shell::X11Hotkeys> hotkeys_;
};

class MainLoopScheduler final : public TrayScheduler {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    shell::run_after(delay, std::move(fn));
  }
};

std::filesystem::path own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("tilvaron") : path;
}

}  // namespace tray_desktop_detail

struct TrayDesktop::Impl {
  explicit Impl(shell::AppWindow& main_window, TrayDesktopConfig config)
      : tray(load_prefs(config.prefs_file)),
        window(main_window),
        autostart(config.autostart_dir.empty() ? shell::default_autostart_dir() : config.autostart_dir,
                  tray_desktop_detail::own_executable()),
        ctx{tray,
            window,
            icon,
            notifier,
            hotkeys,
            autostart,
            scheduler,
            std::move(config.emit),
            std::move(config.exit),
            [] { return base::now_unix_millis(); },
            config.prefs_file} {}

  Tray tray;
  tray_desktop_detail::DesktopWindow window;
  tray_desktop_detail::DesktopIcon icon;
  tray_desktop_detail::DesktopNotifier notifier;
  tray_desktop_detail::DesktopHotkeys hotkeys;
  shell::XdgAutostart autostart;
  tray_desktop_detail::MainLoopScheduler scheduler;
  TrayContext ctx;
};

TrayDesktop::TrayDesktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayDesktop::~TrayDesktop() = default;

TrayContext& TrayDesktop::context() { return impl_->ctx; }
Tray& TrayDesktop::tray() { return impl_->tray; }

base::Result<std::unique_ptr<TrayDesktop>> TrayDesktop::start(shell::AppWindow& window,
                                                              TrayDesktopConfig config) {
  namespace d = tray_desktop_detail;
  const std::filesystem::path pictures =
      config.picture_dir.empty() ? shell::default_tray_picture_dir() : config.picture_dir;
  auto impl = std::make_unique<Impl>(window, std::move(config));
  TrayContext* ctx = &impl->ctx;

  shell::TrayIconConfig icon_config;
  icon_config.picture_dir = pictures;
  icon_config.on_menu = [ctx](const std::string& id) { on_tray_menu_event(*ctx, id); };
  icon_config.on_click = [ctx] { on_tray_icon_event(*ctx, TrayIconEvent::LeftClick); };
  const bool autostart_on = [&] {
    auto on = impl->autostart.is_enabled();
    return on && *on;
  }();
  auto icon = shell::TrayIcon::create(
      icon_config, tray_icon_image(TrayIconKind::Offline),
      build_tray_menu(impl->tray.model_snapshot(), impl->tray.prefs_snapshot(), autostart_on, ctx->now_ms()));
  if (!icon) return base::fail("托盘图标创建失败");
  impl->icon.attach(std::move(icon));
  refresh_tray_visual(*ctx);

  auto hotkeys = shell::X11Hotkeys::create(
      [ctx](const shell::Hotkey& hotkey, bool pressed) { on_global_shortcut(*ctx, hotkey, pressed); });
  if (hotkeys) impl->hotkeys.attach(std::move(*hotkeys));
  const Prefs prefs = impl->tray.prefs_snapshot();
  if (prefs.hotkeyOn) {
    if (auto registered = register_hotkey(*ctx, prefs.hotkey); !registered) {
      std::fprintf(stderr, "[tray] %s\n", registered.error().message.c_str());
      d::kLog.warn("[tray] " + registered.error().message);
    }
  }

  window.on_close_requested([ctx] {
    if (on_main_window_event(*ctx, MainWindowEvent::CloseRequested) == CloseDecision::Allow && ctx->exit)
      ctx->exit(0);
  });
  window.on_quit_requested([ctx] { request_quit(*ctx); });
  impl->window.ops().on_focus_in([ctx] { on_main_window_event(*ctx, MainWindowEvent::FocusGained); });

  start_mute_watch(*ctx);
  return std::unique_ptr<TrayDesktop>(new TrayDesktop(std::move(impl)));
}

}  // namespace app::tray
