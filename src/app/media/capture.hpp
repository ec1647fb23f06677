// Screen and window capture: this desktop build has no capture facility, so the three commands
// answer fixed refusals once the dispatch has decoded their arguments.
#pragma once

namespace app::media {

inline constexpr const char* kCaptureScreenRefusal = "当前系统还不能截图";
inline constexpr const char* kListWindowsRefusal = "当前系统还不能列出窗口";
inline constexpr const char* kCaptureWindowRefusal = "当前系统还不能截取窗口";

}  // namespace app::media
