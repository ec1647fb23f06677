// The tray icon's context menu, built whole from the tray's model and preferences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/tray/tray_model.hpp"
#include "app/tray/tray_prefs.hpp"
#include "shell/tray_menu_items.hpp"

namespace app::tray {

inline constexpr std::size_t kConvNameChars = 18;
inline constexpr const char* kQuitAccelerator = "CmdOrCtrl+Q";

// The menu for this model and these preferences; `autostart_on` is what the
// start-at-log-in facility reports (an error counts as off).
shell::TrayMenu build_tray_menu(const Model& model, const Prefs& prefs, bool autostart_on,
                                std::int64_t now_ms);

// The status header: emoji, user and label, or "⚪ ", user and " · 未连接".
std::string status_header(const Model& model);

// The remaining time of a mute ("还剩 5 分钟", "还剩 2 小时 5 分", "已开启（直到手动关闭）").
std::string mute_remaining_text(std::int64_t mute_until, std::int64_t now_ms);

// The next 08:00 local time after `now_ms` for a zone `tz_offset_min` east of UTC.
std::int64_t next_morning_deadline(std::int64_t now_ms, std::int64_t tz_offset_min);

// The first `count` characters (code points) of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count);

}  // namespace app::tray
