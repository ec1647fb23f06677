// What the tray does to the main window beyond AppWindow's own operations: the
// minimised and focused queries, un-minimising, the urgency hint (cleared when the
// window gets the focus), the unread badge drawn onto the window's icon, and the
// focus-in event. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "shell/app_window.hpp"
#include "shell/tray_image.hpp"

namespace shell {

class TrayWindowOps {
 public:
  // `base_icon` is the window's icon without a badge.
  TrayWindowOps(AppWindow& window, TrayImage base_icon);
  ~TrayWindowOps();
  TrayWindowOps(const TrayWindowOps&) = delete;
  TrayWindowOps& operator=(const TrayWindowOps&) = delete;

  AppWindow& window() { return window_; }
  bool is_minimized() const;
  bool is_focused() const;
  void unminimize();
  void minimize();
  void request_attention();
  // Draws `badge` over the bottom-right corner of the icon; nullptr shows it plain.
  void set_overlay_icon(const TrayImage* badge);
  void on_focus_in(std::function<void()> handler);

  struct Impl;

 private:
  AppWindow& window_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
