// The main window's size and place, kept across restarts as a Linux application keeps them: the
// window writes them to a small file in the data directory as it is moved, resized or closed,
// and takes them back at the next start, fitted onto the screen it then finds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The file beside the application's other state.
inline constexpr std::string_view kWindowGeometryFile = "window-state.json";

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
};

struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// {"x":…,"y":…,"width":…,"height":…,"maximized":…}.
std::string geometry_text(const WindowGeometry& geometry);
// None for a text that is not such an object or has no positive size.
std::optional<WindowGeometry> parse_geometry(std::string_view text);

// The geometry fitted into `area`: never smaller than the minimum nor larger than the area, and
// moved so that the whole window lies inside it.
WindowGeometry fit_to_area(WindowGeometry geometry, const ScreenArea& area, int min_width, int min_height);

// Reads the kept geometry; none when there is no file or it does not read.
std::optional<WindowGeometry> load_geometry(const std::filesystem::path& file);
// Replaces the file atomically; a failure is logged and otherwise ignored (the window then opens
// at its default place next time).
void save_geometry(const std::filesystem::path& file, const WindowGeometry& geometry);

// Main thread, before the window is first shown: gives the GtkWindow* the kept geometry fitted
// onto the monitor it lies on (false when none was kept: the caller places the window), then
// writes the geometry again (on a thread of its own, never stalling the window) shortly after
// each move, resize or change of maximised state, and at once when the window goes away. The size
// and place kept are those of the window when it is not maximised.
bool keep_window_geometry(void* gtk_window, std::filesystem::path file, int min_width, int min_height);

}  // namespace shell
