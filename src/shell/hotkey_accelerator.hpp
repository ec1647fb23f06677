// Accelerator texts of the global shortcut ("CommandOrControl+Alt+Z"): modifier names
// and one key name joined by "+".
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace shell {

enum HotkeyModifier : unsigned {
  kHotkeyControl = 1u << 0,
  kHotkeyAlt = 1u << 1,
  kHotkeyShift = 1u << 2,
  kHotkeySuper = 1u << 3,
};

// A parsed shortcut: its modifier set and its key in canonical spelling ("Z", "5",
// "F1", "Space", "ArrowUp", ...).
struct Hotkey {
  unsigned modifiers = 0;
  std::string key;

  bool operator==(const Hotkey&) const = default;
};

// Modifiers (case-insensitive): CommandOrControl/CmdOrCtrl and Control/Ctrl (Control),
// Alt/Option, Shift, Super/Meta/Command/Cmd (Super). Keys: letters, digits, F1 to F24,
// Space, Enter, Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
// the four arrows (ArrowUp or Up …) and the punctuation keys by their page code names
// (Minus, Equal, Comma, Period, Slash, Backslash, Semicolon, Quote, Backquote,
// BracketLeft, BracketRight). Exactly one key, and it comes last. The error text says
// what is wrong.
base::Result<Hotkey> parse_accelerator(std::string_view text);

}  // namespace shell
