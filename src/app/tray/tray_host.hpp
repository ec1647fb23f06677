// What the tray needs of the desktop shell, as small interfaces that the shell layer
// implements and tests replace with fakes, and the context that the tray's operations
// take in place of an application handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "shell/hotkey_accelerator.hpp"
#include "shell/tray_image.hpp"
#include "shell/tray_menu_items.hpp"

namespace shell {
class Autostart;
}

namespace app::tray {

class Tray;

// The main window (label "main"). A failed query answers false.
class TrayWindow {
 public:
  virtual ~TrayWindow() = default;
  virtual bool exists() = 0;
  virtual bool is_visible() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_focused() = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void set_focus() = 0;
  // Informational attention request (the window's urgency hint).
  virtual void request_attention() = 0;
  // The small picture drawn over the window's icon; nullptr removes it.
  virtual void set_overlay_icon(const shell::TrayImage* badge) = 0;
};

// The tray icon with id "main"; exists() is false when it could not be created.
class TrayIconHost {
 public:
  virtual ~TrayIconHost() = default;
  virtual bool exists() = 0;
  virtual void set_image(const shell::TrayImage& image) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_menu(const shell::TrayMenu& menu) = 0;
  // Whether a tray host shows the icon; without one a hidden window could not come back.
  virtual bool shown_in_tray() = 0;
};

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> sound_name;
};

// System notifications. show() answers true only when the notification service took it.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual bool show(const Notification& notification) = 0;
};

// The global-shortcut facility: registrations and one handler for every press and
// release of a registered shortcut.
class HotkeyHost {
 public:
  virtual ~HotkeyHost() = default;
  virtual base::Status register_hotkey(const shell::Hotkey& hotkey) = 0;
  virtual void unregister_hotkey(const shell::Hotkey& hotkey) = 0;
};

// Runs a function once after a delay, on the thread that delivers the tray's events.
class TrayScheduler {
 public:
  virtual ~TrayScheduler() = default;
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

struct TrayContext {
  Tray& tray;
  TrayWindow& window;
  TrayIconHost& icon;
  Notifier& notifier;
  HotkeyHost& hotkeys;
  shell::Autostart& autostart;
  TrayScheduler& scheduler;
  // Sends an event to every page of the application.
  std::function<void(std::string_view name, const base::Json& payload)> emit;
  // Ends the process with an exit code (running the shell's clean-up).
  std::function<void(int code)> exit;
  // Wall clock in Unix milliseconds (0 before the epoch).
  std::function<std::int64_t()> now_ms;
  // Where tray.json lives; nothing when the data directory cannot be told.
  std::optional<std::filesystem::path> prefs_file;
};

}  // namespace app::tray
