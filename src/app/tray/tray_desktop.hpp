// The tray on the real desktop: the shell's tray icon, notifications, global shortcut,
// window operations and timers behind the tray's interfaces, and the start-up steps
// that bring the tray up. Created and destroyed on the main thread; its context may be
// used from any thread (shell work is carried to the main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/tray/tray_host.hpp"
#include "app/tray/tray_state.hpp"
#include "base/result.hpp"

namespace shell {
class AppWindow;
}

namespace app::tray {

struct TrayDesktopConfig {
  std::function<void(std::string_view name, const base::Json& payload)> emit;  // to every page
  std::function<void(int code)> exit;                                          // ends the process
  std::optional<std::filesystem::path> prefs_file = prefs_path();
  std::filesystem::path picture_dir{};    // empty: shell::default_tray_picture_dir()
  std::filesystem::path autostart_dir{};  // empty: shell::default_autostart_dir()
};

class TrayDesktop {
 public:
  // Loads tray.json, makes the Tray, creates the tray icon with its menu and shows
  // the real state, registers the shortcut when it is on (a failure goes to standard
  // error as "[tray] " + text), wires the main window's close and focus events and
  // starts the mute watch. Fails when the tray icon cannot be created.
  static base::Result<std::unique_ptr<TrayDesktop>> start(shell::AppWindow& window, TrayDesktopConfig config);
  ~TrayDesktop();
  TrayDesktop(const TrayDesktop&) = delete;
  TrayDesktop& operator=(const TrayDesktop&) = delete;

  TrayContext& context();
  Tray& tray();

  struct Impl;

 private:
  explicit TrayDesktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::tray
