#include "shell/bridge_policy.hpp"

namespace shell {
namespace bridge_policy_detail {

// "scheme://authority" of an absolute URI, or empty when it has none.
std::string_view origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto authority_end = uri.find_first_of("/?#", scheme_end + 3);
  return uri.substr(0, authority_end == std::string_view::npos ? uri.size() : authority_end);
}

}  // namespace bridge_policy_detail

bool bridge_allowed_for(std::string_view page_uri, std::string_view loopback_origin) {
  std::string_view origin = bridge_policy_detail::origin_of(page_uri);
  if (origin.empty()) return false;
  if (origin == kAppOrigin) return true;
  return !loopback_origin.empty() && origin == loopback_origin;
}

bool audio_capture_allowed(std::string_view page_uri, bool audio, bool video, bool display) {
  return audio && !video && !display && bridge_policy_detail::origin_of(page_uri) == kAppOrigin;
}

bool window_command_allowed(std::string_view window_label, std::string_view command) {
  if (window_label != "main") return false;
  static constexpr std::string_view kGranted[] = {
      "minimize",       "toggle_maximize",       "unmaximize",   "close",
      "start_dragging", "start_resize_dragging", "is_maximized", "present",
  };
  for (auto granted : kGranted) {
    if (command == granted) return true;
  }
  return false;
}

}  // namespace shell
