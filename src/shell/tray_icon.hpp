// The tray icon: a StatusNotifierItem served over GDBus, with its menu exported by
// libdbusmenu's server as a tree of its items. Registered with the tray host's watcher whenever
// one owns its name (again after a restart of the host, and again after a pause when the watcher
// refuses it, for as long as that watcher keeps its name). Pictures are written once as PNG files under the
// user's runtime directory and handed to the host by path (and as pixels). The host's left click (Activate)
// and middle click (SecondaryActivate, for hosts that keep the left click for the menu) both reach
// `on_click`. Main thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "shell/tray_image.hpp"
#include "shell/tray_menu_items.hpp"

namespace shell {

// A watcher may own its name a while before it serves its object (Debian's does), and refuse the
// item meanwhile: a refused registration is tried again after these pauses, then every
// kTrayRetryEvery for as long as that watcher keeps its name.
inline constexpr std::chrono::milliseconds kTrayRetryDelays[] = {
    std::chrono::milliseconds(50),   std::chrono::milliseconds(100), std::chrono::milliseconds(200),
    std::chrono::milliseconds(400),  std::chrono::milliseconds(800), std::chrono::milliseconds(1600),
    std::chrono::milliseconds(3200), std::chrono::milliseconds(5000)};
inline constexpr std::chrono::milliseconds kTrayRetryEvery{10000};

struct TrayIconConfig {
  std::string id = "quorvel-app";
  std::string tooltip = "TILVARON";
  std::filesystem::path picture_dir;  // where the PNG files go; created when missing
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void()> on_click;  // the stand-in for a left click
  // The pauses before the next try of a refused registration, and the one after the last of them.
  std::vector<std::chrono::milliseconds> retry_delays{std::begin(kTrayRetryDelays),
                                                      std::end(kTrayRetryDelays)};
  std::chrono::milliseconds retry_every = kTrayRetryEvery;
};

class TrayIcon {
 public:
  // Fails only when the picture directory cannot be created or the menu server cannot
  // be made. The item reaches the bus once the main loop runs.
  static std::unique_ptr<TrayIcon> create(TrayIconConfig config, const TrayImage& picture,
                                          const TrayMenu& menu);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void set_image(const TrayImage& image);
  void set_tooltip(const std::string& text);
  // Replaces the whole menu; a menu with the same entries as the one served leaves it be.
  void set_menu(const TrayMenu& menu);
  // Whether a tray host (a StatusNotifierWatcher) has accepted the icon and still owns
  // its name.
  bool shown_by_host() const;

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// $XDG_RUNTIME_DIR/quorvel-app/tray, or the user cache directory's quorvel-app/tray.
std::filesystem::path default_tray_picture_dir();

}  // namespace shell
