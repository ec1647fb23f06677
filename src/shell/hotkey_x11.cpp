#include "shell/hotkey_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

namespace shell {
namespace hotkey_x11_detail {

struct KeysymName {
  std::string_view key;
  const char* keysym;
};

constexpr KeysymName kKeysyms[] = {
    {"Space", "space"},
    {"Enter", "Return"},
    {"Tab", "Tab"},
    {"Escape", "Escape"},
    {"Backspace", "BackSpace"},
    {"Delete", "Delete"},
    {"Insert", "Insert"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Prior"},
    {"PageDown", "Next"},
    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
    {"Minus", "minus"},
    {"Equal", "equal"},
    {"Comma", "comma"},
    {"Period", "period"},
    {"Slash", "slash"},
    {"Backslash", "backslash"},
    {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},
    {"Backquote", "grave"},
    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"},
};

KeySym keysym_of(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
    const char lower[2] = {static_cast<char>(key[0] - 'A' + 'a'), 0};
    return XStringToKeysym(lower);
  }
  for (const auto& k : kKeysyms) {
    if (k.key == key) return XStringToKeysym(k.keysym);
  }
  return XStringToKeysym(key.c_str());  // digits, F1 …
}

unsigned x_modifiers(unsigned modifiers) {
  unsigned out = 0;
  if (modifiers & kHotkeyControl) out |= ControlMask;
  if (modifiers & kHotkeyAlt) out |= Mod1Mask;
  if (modifiers & kHotkeyShift) out |= ShiftMask;
  if (modifiers & kHotkeySuper) out |= Mod4Mask;
  return out;
}

// The lock modifiers a grab must also cover: CapsLock, NumLock (Mod2) and both.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kRelevantMask = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

struct Grab {
  Hotkey hotkey;
  KeyCode code;
  unsigned mods;
};

}  // namespace hotkey_x11_detail

struct X11Hotkeys::Impl {
  Handler handler;
  GdkDisplay* gdk_display = nullptr;
  Display* display = nullptr;
  Window root = 0;
  std::vector<hotkey_x11_detail::Grab> grabs;
  std::optional<Hotkey> held;  // the shortcut whose key is down

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const unsigned mods = ev->xkey.state & hotkey_x11_detail::kRelevantMask;
    if (ev->type == KeyRelease) {
      // The modifiers may be let go first, so the key alone ends the press.
      for (const auto& g : self->grabs) {
        if (g.code != ev->xkey.keycode || self->held != g.hotkey) continue;
        self->held.reset();
        const Hotkey hotkey = g.hotkey;
        if (self->handler) self->handler(hotkey, false);
        return GDK_FILTER_REMOVE;
      }
      return GDK_FILTER_CONTINUE;
    }
    for (const auto& g : self->grabs) {
      if (g.code != ev->xkey.keycode || g.mods != mods) continue;
      if (self->held == g.hotkey) return GDK_FILTER_REMOVE;  // auto-repeat
      self->held = g.hotkey;
      const Hotkey hotkey = g.hotkey;
      if (self->handler) self->handler(hotkey, true);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
};

X11Hotkeys::X11Hotkeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Hotkeys::~X11Hotkeys() {
  for (const auto& g : std::vector(impl_->grabs)) unregister_hotkey(g.hotkey);
  gdk_window_remove_filter(gdk_get_default_root_window(), &Impl::filter, impl_.get());
}

base::Result<std::unique_ptr<X11Hotkeys>> X11Hotkeys::create(Handler handler) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return base::fail(kNoX11DisplayText);
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->gdk_display = gdk_display;
  impl->display = GDK_DISPLAY_XDISPLAY(gdk_display);
  impl->root = DefaultRootWindow(impl->display);
  // Repeated presses while the key is held arrive without releases in between.
  XkbSetDetectableAutoRepeat(impl->display, True, nullptr);
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_KEY_PRESS_MASK |
                                                        GDK_KEY_RELEASE_MASK));
  gdk_window_add_filter(root, &Impl::filter, impl.get());
  return std::unique_ptr<X11Hotkeys>(new X11Hotkeys(std::move(impl)));
}

base::Result<void> X11Hotkeys::register_hotkey(const Hotkey& hotkey) {
  namespace d = hotkey_x11_detail;
  const KeySym sym = d::keysym_of(hotkey.key);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(impl_->display, sym);
  if (code == 0)
    return base::fail("这个键盘布局里没有按键「" + hotkey.key + "」", base::ErrorKind::InvalidInput);
  const unsigned mods = d::x_modifiers(hotkey.modifiers);
  gdk_x11_display_error_trap_push(impl_->gdk_display);
  for (unsigned lock : d::kLockVariants)
    XGrabKey(impl_->display, code, mods | lock, impl_->root, False, GrabModeAsync, GrabModeAsync);
  XSync(impl_->display, False);
  const int error = gdk_x11_display_error_trap_pop(impl_->gdk_display);
  if (error != 0) {
    gdk_x11_display_error_trap_push(impl_->gdk_display);
    for (unsigned lock : d::kLockVariants) XUngrabKey(impl_->display, code, mods | lock, impl_->root);
    XSync(impl_->display, False);
    gdk_x11_display_error_trap_pop_ignored(impl_->gdk_display);
    // Every caller leads this with "快捷键注册失败（可能已被其它程序占用）：", so a grab another
    // program holds says only what to do, and another refusal only who refused.
    return base::fail(error == BadAccess ? "请换一个组合键"
                                         : "X 服务器拒绝了它（错误 " + std::to_string(error) + "）");
  }
  impl_->grabs.push_back({hotkey, code, mods});
  return {};
}

void X11Hotkeys::unregister_hotkey(const Hotkey& hotkey) {
  namespace d = hotkey_x11_detail;
  for (auto it = impl_->grabs.begin(); it != impl_->grabs.end(); ++it) {
    if (!(it->hotkey == hotkey)) continue;
    gdk_x11_display_error_trap_push(impl_->gdk_display);
    for (unsigned lock : d::kLockVariants) XUngrabKey(impl_->display, it->code, it->mods | lock, impl_->root);
    XSync(impl_->display, False);
    gdk_x11_display_error_trap_pop_ignored(impl_->gdk_display);
    if (impl_->held == hotkey) impl_->held.reset();
    impl_->grabs.erase(it);
    return;
  }
}

bool x11_has_input_focus(void* gtk_window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
  GdkDisplay* gdk_display = gdk_window_get_display(gdk);
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const Window ours = GDK_WINDOW_XID(gdk);
  Window focus = 0;
  int revert = 0;
  // The focused window may be another program's, and go at any moment: asked about after that, the
  // server answers BadWindow, which the toolkit's own handler would end the process on.
  gdk_x11_display_error_trap_push(gdk_display);
  XGetInputFocus(display, &focus, &revert);
  bool found = false;
  // The focus may sit on a child of the window; walk up a few levels.
  for (int depth = 0; depth < 8 && focus != 0 && focus != PointerRoot; ++depth) {
    if (focus == ours) {
      found = true;
      break;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, focus, &root, &parent, &children, &count) == 0) break;  // gone: not ours
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return found;
}

}  // namespace shell
