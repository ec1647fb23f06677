// New-message notifications and the attention signals: the system notification, the
// window's attention request and the blinking tray icon.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/tray/tray_host.hpp"
#include "app/tray/tray_model.hpp"

namespace app::tray {

inline constexpr const char* kNeutralTitle = "TILVARON";
inline constexpr const char* kNeutralBody = "你收到一条新消息";
inline constexpr const char* kTestBody = "这是一条测试通知，通知功能工作正常。";
inline constexpr const char* kSoundName = "IM";
// The test button's answer when no notification service took the test notification: the page
// must not claim it was sent.
inline constexpr const char* kNoNotificationServiceText =
    "系统通知无法显示：桌面上没有可用的通知服务（或它没有应答）";
inline constexpr std::chrono::milliseconds kFlashPeriod{500};

// Shows one notification; answers whether the notification service took it.
bool show_notification(TrayContext& ctx, const std::string& title, const std::string& body, bool sound);

// tray_notify: answers true only when a notification was shown.
bool notify_new_message(TrayContext& ctx, const std::string& title, const std::string& body,
                        std::optional<bool> force);

// tray_test_notify: answers whether the notification service took the test notification.
bool send_test_notification(TrayContext& ctx);

// tray_sync: stores the page's model and raises the signals a rise of unread asks for.
void sync_tray_model(TrayContext& ctx, Model model);

void start_tray_flash(TrayContext& ctx);
// Stops the blinking when it runs and puts the icon of the current kind back.
void stop_tray_flash(TrayContext& ctx);

// One step of the blink task of `generation`; answers false when the task has ended.
// `phase_on` is the task's phase, flipped here.
bool tray_flash_step(TrayContext& ctx, std::uint64_t generation, bool& phase_on);

}  // namespace app::tray
