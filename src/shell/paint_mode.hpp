// How the window's pages are painted: with WebKit's accelerated compositing or without. Header-only
// and free of WebKit, for the same reason as page_settings.hpp.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace shell {

// How the page is painted. WebKit's accelerated compositing draws the page through OpenGL; without
// a graphics device that OpenGL is a software rasteriser (llvmpipe), which costs far more than it
// gives. Measured under Xvfb (no graphics device), composited against not: the whole application
// once its log-in view is drawn 271 against 162 MB (PSS; the page's process 190 against 75), the
// view at rest with its animations running 1.6 against 0.6 processor cores, an open conversation
// at rest 0.06 against 0.014 cores, and the first paint no sooner; long message runs also crashed
// the compositor's software rasteriser. Where a render node of a graphics device can be opened,
// WebKit composites as it chooses.
//
// The environment variable TILVARON_COMPOSITING keeps either choice reachable: "on" composites
// always as WebKit chooses, "off" never composites; anything else, or nothing, is "auto".
enum class PaintMode { Composited, Direct };

// The choice for a value of TILVARON_COMPOSITING (null when unset), LIBGL_ALWAYS_SOFTWARE, and
// whether a graphics device's render node can be opened.
inline PaintMode choose_paint_mode(const char* asked, const char* software_gl, bool render_node) {
  const std::string_view want = asked ? asked : "";
  if (want == "on") return PaintMode::Composited;
  if (want == "off") return PaintMode::Direct;
  const bool forced_software = software_gl != nullptr && std::string_view(software_gl) != "0" &&
                               !std::string_view(software_gl).empty();
  return render_node && !forced_software ? PaintMode::Composited : PaintMode::Direct;
}

// True when a graphics device's render node under `dri` is there for this user to open.
inline bool render_node_available(const std::filesystem::path& dri = "/dev/dri") {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD") &&
        ::access(it->path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

// The mode this process paints its pages in.
inline PaintMode paint_mode() {
  return choose_paint_mode(std::getenv("TILVARON_COMPOSITING"), std::getenv("LIBGL_ALWAYS_SOFTWARE"),
                           render_node_available());
}

}  // namespace shell
