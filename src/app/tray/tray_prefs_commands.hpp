// The preference commands of the settings dialog, the mute deadline and the global
// shortcut's registration and handler.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/tray/tray_host.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::tray {

inline constexpr const char* kAutostartErrorPrefix = "开机自启设置失败：";
inline constexpr const char* kHotkeyParseErrorPrefix = "快捷键格式不正确：";
inline constexpr const char* kHotkeyRegisterErrorPrefix = "快捷键注册失败（可能已被其它程序占用）：";

// tray_prefs_get: the ten preferences, then autostart, muted and os.
base::Json prefs_view(TrayContext& ctx);

// tray_prefs_set: merges the patch's known members over the preferences, applies and
// saves them and answers prefs_view. On any failure nothing of the patch stays
// applied: neither the preferences, nor the shortcut, nor start at log-in.
base::Result<base::Json> apply_prefs_patch(TrayContext& ctx, const base::Json& patch);

// Stores and saves the do-not-disturb deadline, refreshes menu and icon and sends the
// "prefs" action to the page.
void set_mute(TrayContext& ctx, std::int64_t until);

// Removes the registered shortcut and registers `accelerator` (a blank text only
// removes).
base::Status register_hotkey(TrayContext& ctx, std::string_view accelerator);

// The global-shortcut handler: a press of the registered shortcut toggles the window.
void on_global_shortcut(TrayContext& ctx, const shell::Hotkey& hotkey, bool pressed);

}  // namespace app::tray
