// System notifications through org.freedesktop.Notifications on the session bus.
// Callable from any thread; the call waits for the server's answer (at most the
// time-out), so the caller learns whether the notification was taken.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace shell {

struct DesktopNotification {
  std::string app_name = "TILVARON";
  std::string title;
  std::string body;
  std::optional<std::string> sound_name;  // the application's sound name ("IM")
};

// The sound theme's name for the application's sound `name`: the instant-message sound "IM" is
// "message-new-instant" in the freedesktop sound naming; any other name is sent as it is.
std::string freedesktop_sound_name(const std::string& name);

inline constexpr std::chrono::milliseconds kNotifyTimeout{3000};

// The id the server gave the notification, or why it was not shown (no session bus,
// no notification server, a refusal or no answer in time). The body is plain text: a server that
// reads markup in bodies (or does not say whether it does) is sent it escaped, so that it shows
// "<", ">" and "&" as written.
base::Result<std::uint32_t> send_desktop_notification(const DesktopNotification& notification,
                                                      std::chrono::milliseconds timeout = kNotifyTimeout);

}  // namespace shell
