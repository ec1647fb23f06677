// The tray icon's context menu as plain data: the application builds it whole, the
// tray icon turns it into a native menu.
#pragma once

#include <string>
#include <vector>

namespace shell {

struct TrayMenuItem {
  enum class Kind { Item, Check, Submenu, Separator };

  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                // Check only
  std::string accelerator;             // shown beside the text, e.g. "CmdOrCtrl+Q"
  std::vector<TrayMenuItem> children;  // Submenu only

  bool operator==(const TrayMenuItem&) const = default;
};

using TrayMenu = std::vector<TrayMenuItem>;

}  // namespace shell
