// Closing the main window to the tray (with its one-time hint), the focus that stops
// the blinking, and the mute watch that ends expired do-not-disturb periods.
#pragma once

#include <chrono>

#include "app/tray/tray_host.hpp"

namespace app::tray {

inline constexpr const char* kCloseHintTitle = "TILVARON 仍在后台运行";
inline constexpr const char* kCloseHintBody =
    "新消息会照常提醒。可在系统托盘图标的菜单中退出，或在设置中改为关闭即退出。";
inline constexpr std::chrono::seconds kMuteWatchPeriod{30};

enum class MainWindowEvent { FocusGained, CloseRequested, Other };

// What happens to a close request.
enum class CloseDecision { Prevent, Allow };

// Window events of the main window. A close is allowed only while quitting.
CloseDecision on_main_window_event(TrayContext& ctx, MainWindowEvent event);

// One pass of the mute watch: ends a passed deadline, or keeps the menu's remaining
// time current while a mute lasts.
void mute_watch_pass(TrayContext& ctx);

// Runs mute_watch_pass every kMuteWatchPeriod (`period` for tests), the first one a
// period after the call, for as long as the scheduler runs.
void start_mute_watch(TrayContext& ctx, std::chrono::milliseconds period = kMuteWatchPeriod);

}  // namespace app::tray
