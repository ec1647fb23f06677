// The global shortcut on X11: XGrabKey on the root window (with the Lock and NumLock
// variants), key presses read through a GDK event filter, auto-repeat filtered out.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "shell/hotkey_accelerator.hpp"

namespace shell {

// Why no global shortcut can be registered: the window runs without an X11 display. Callers lead
// it with "快捷键注册失败（可能已被其它程序占用）：", which already says that it failed.
inline constexpr const char* kNoX11DisplayText = "当前会话没有 X11 显示";

class X11Hotkeys {
 public:
  // `handler` gets every press (true) and release (false) of a registered shortcut.
  using Handler = std::function<void(const Hotkey& hotkey, bool pressed)>;

  // Fails without an X11 display.
  static base::Result<std::unique_ptr<X11Hotkeys>> create(Handler handler);
  ~X11Hotkeys();
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  // Fails when the key has no key code here or another client holds the combination.
  base::Status register_hotkey(const Hotkey& hotkey);
  void unregister_hotkey(const Hotkey& hotkey);

  struct Impl;

 private:
  explicit X11Hotkeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the X input focus is on `gtk_window` (a GtkWindow*) or inside it. A shortcut's
// grab makes GTK see the window as unfocused while the key is down; the input focus
// itself does not move.
bool x11_has_input_focus(void* gtk_window);

}  // namespace shell
