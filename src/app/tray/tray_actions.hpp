// The tray's reactions: the menu and icon handlers, the window helpers, the refresh of
// menu and icon, the events to the page and the quit flow.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/tray/tray_host.hpp"
#include "app/tray/tray_model.hpp"
#include "app/tray/tray_prefs.hpp"

namespace app::tray {

inline constexpr const char* kTrayActionEvent = "tray://action";
inline constexpr std::chrono::milliseconds kQuitGrace{1500};

enum class TrayIconEvent { LeftClick, DoubleClick, Other };

// Sends tray://action {"action", "arg"}; `arg` null where there is none.
void emit_tray_action(TrayContext& ctx, std::string_view action, const base::Json& arg);

// Leaves the minimised state, shows and focuses the main window.
void show_main_window(TrayContext& ctx);
// Hides the main window when it is in front, otherwise shows it.
void toggle_main_window(TrayContext& ctx);
// The main window exists, is visible, not minimised and focused.
bool main_window_in_front(TrayContext& ctx);

// Rebuilds the menu and sets it on the tray icon (nothing without one).
void refresh_tray_menu(TrayContext& ctx);
// Sets the icon picture (unless blinking), the tooltip and the window's unread badge.
void refresh_tray_visual(TrayContext& ctx);
// The tooltip for this model; `muted` as tray_muted says.
std::string tray_tooltip(const Model& model, bool muted);

void on_tray_menu_event(TrayContext& ctx, std::string_view id);
void on_tray_icon_event(TrayContext& ctx, TrayIconEvent event);

// The first request tells the page to quit and ends the process after kQuitGrace; a
// second request ends it at once.
void request_quit(TrayContext& ctx);

}  // namespace app::tray
