// Which pages get the bridge, and which shell commands a window's page may call.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace shell {

// The scheme and origin under which the page's own files are served.
inline constexpr const char* kAppScheme = "quorvel";
inline constexpr const char* kAppOrigin = "quorvel://localhost";

// True for a page of the app's own origin, or of `loopback_origin` (the workbench's
// "http://127.0.0.1:<port>", empty when none runs). Compares scheme, host and port
// exactly; userinfo, other hosts and other ports are refused.
bool bridge_allowed_for(std::string_view page_uri, std::string_view loopback_origin);

// True when a page may capture: audio alone (no camera, no screen), and only for a page of the
// app's own origin; the workbench's loopback page and every other page are refused.
bool audio_capture_allowed(std::string_view page_uri, bool audio, bool video, bool display);

// The window operations the page of the window labelled "main" may call: minimise,
// toggle maximise, unmaximise, close, start a move or resize drag, and the
// maximised-state query. Every window is refused everything else.
bool window_command_allowed(std::string_view window_label, std::string_view command);

}  // namespace shell
