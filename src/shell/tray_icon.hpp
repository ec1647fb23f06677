// The tray icon: a StatusNotifierItem with its menu over dbusmenu
// (libayatana-appindicator). Pictures are written once as PNG files under the user's
// runtime directory and handed to the tray host by path. A middle click stands in for
// the left click, which the protocol does not deliver. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/tray_image.hpp"
#include "shell/tray_menu.hpp"

namespace shell {

struct TrayIconConfig {
  std::string id = "quorvel-app";
  std::string tooltip = "TILVARON";
  std::filesystem::path picture_dir;  // where the PNG files go; created when missing
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void()> on_click;  // the stand-in for a left click
};

class TrayIcon {
 public:
  // Fails only when the picture directory cannot be created or the indicator cannot
  // be made.
  static std::unique_ptr<TrayIcon> create(TrayIconConfig config, const TrayImage& picture,
                                          const TrayMenu& menu);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void set_image(const TrayImage& image);
  void set_tooltip(const std::string& text);
  // Replaces the whole menu.
  void set_menu(const TrayMenu& menu);
  // Whether a tray host (a StatusNotifierWatcher) shows the icon.
  bool shown_by_host() const;

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// $XDG_RUNTIME_DIR/quorvel-app/tray, or the user cache directory's quorvel-app/tray.
std::filesystem::path default_tray_picture_dir();

}  // namespace shell
