// What the main window asks of WebKit for its page. Header-only so that the start-up bench's
// bare window, which must not carry the application, asks WebKit for exactly the same.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/paint_mode.hpp"

namespace shell {

// Clipboard access for the page's copy buttons, no developer tools, and voice notes: the media
// stream (getUserMedia) and the recorder. The recorder is a runtime feature of WebKit, switched
// on by its identifier where the version lists it. Painted in `mode` (as `paint_mode` says unless given).
inline void apply_page_settings(WebKitWebView* view, PaintMode mode = paint_mode()) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (mode == PaintMode::Direct)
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
