// What the main window asks of WebKit for its page. Header-only so that the start-up bench's
// bare window, which must not carry the application, asks WebKit for exactly the same.
#pragma once

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace shell {

// True when OpenGL can only be drawn in software: no graphics device with a render node this user
// may open (a virtual machine, a remote display, Xvfb), or software drawing asked for.
inline bool software_gl_only() {
  if (const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
      forced != nullptr && std::string_view(forced) != "0")
    return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD") &&
        ::access(it->path().c_str(), R_OK | W_OK) == 0)
      return false;
  }
  return true;
}

// Clipboard access for the page's copy buttons, no developer tools, and voice notes: the media
// stream (getUserMedia) and the recorder. The recorder is a runtime feature of WebKit, switched
// on by its identifier where the version lists it.
//
// Without a graphics device WebKit's compositing runs on software OpenGL, which costs the page's
// process far more memory and processor time than painting the page without it: measured on the
// log-in view under Xvfb, 120 against 32 MB of private memory and about 2.5 against 1 processor
// seconds a second while its star field moves. The page is then painted without compositing, and
// looks the same except that a backdrop blur (the overlays' scrim) is not drawn. With a device,
// WebKit composites as it chooses.
inline void apply_page_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (software_gl_only())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "MediaRecorder" || id == "MediaDevices")
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
#endif
}

}  // namespace shell
