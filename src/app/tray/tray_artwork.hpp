// The tray's pictures, drawn in code once and kept for the life of the process: the
// four tray icons, the unread badges and the transparent blink frame.
#pragma once

#include <cstdint>

#include "app/tray/tray_model.hpp"
#include "shell/tray_image.hpp"

namespace app::tray {

inline constexpr int kTrayIconSize = 64;
inline constexpr int kBadgeSize = 32;

// 64 × 64: the logo on navy (Normal), with a red dot (Unread), in grey at about 80 %
// opacity (Offline), with an amber crescent (DoNotDisturb).
const shell::TrayImage& tray_icon_image(TrayIconKind kind);

// 32 × 32 red disc with a white rim and the count in white: "1" to "9", "9+" above 9.
// `unread` must be at least 1.
const shell::TrayImage& badge_image(std::uint32_t unread);

// 64 × 64, every byte 0.
const shell::TrayImage& transparent_image();

}  // namespace app::tray
