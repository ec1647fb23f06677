// How the window names, in its log, what happened to its page.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "shell/paint_mode.hpp"
#include "shell/reload_bound.hpp"

namespace shell::app_window_detail {

inline const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "memory limit exceeded";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated on request";
  }
  return "unknown reason";
}

// "1.5 s": how long a page lived, in tenths of a second.
inline std::string life_text(ReloadBound::Clock::duration life) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(life).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

inline const char* paint_mode_text(PaintMode mode) {
  return mode == PaintMode::Composited ? "composited (WebKit's accelerated compositing)"
                                       : "direct (no accelerated compositing)";
}

inline const char* load_event_text(WebKitLoadEvent event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      return "started";
    case WEBKIT_LOAD_REDIRECTED:
      return "redirected";
    case WEBKIT_LOAD_COMMITTED:
      return "committed";
    case WEBKIT_LOAD_FINISHED:
      return "finished";
  }
  return "changed";
}

}  // namespace shell::app_window_detail
