#include "shell/window_place.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace shell {
namespace window_place_detail {

// How far each step moves the window, and how many it takes at most.
constexpr int kStepPx = 32;
constexpr int kMaxSteps = 8;
// Two windows this close count as standing at one place.
constexpr int kSamePlacePx = 4;

// The window's title as the toolkit sets it (UTF-8 in _NET_WM_NAME; WM_NAME holds a title with
// characters beyond Latin-1 in another encoding).
bool named_like(Display* display, Window window, std::string_view prefix) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(display, window, net_name, 0, 256, False, utf8, &type, &format, &items, &left,
                         &data) == Success &&
      data != nullptr) {
    match = type == utf8 && format == 8 &&
            std::string_view(reinterpret_cast<const char*>(data), items).starts_with(prefix);
    XFree(data);
    if (match) return true;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return false;
  match = std::string_view(name).starts_with(prefix);
  XFree(name);
  return match;
}

// The root positions of the visible top-level windows named like ours: the root's children, and
// their children for a window manager that puts each window in a frame of its own.
std::vector<std::pair<int, int>> places_of_others(GdkDisplay* gdk_display, std::string_view prefix) {
  std::vector<std::pair<int, int>> out;
  if (!GDK_IS_X11_DISPLAY(gdk_display)) return out;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window root = DefaultRootWindow(display);
  gdk_x11_display_error_trap_push(gdk_display);  // a window may go while it is looked at
  auto visit = [&](Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return;
    if (!named_like(display, window, prefix)) return;
    int x = 0;
    int y = 0;
    Window child = 0;
    if (XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child) != 0) out.emplace_back(x, y);
  };
  Window parent = 0;
  Window unused = 0;
  Window* tops = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &unused, &parent, &tops, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      visit(tops[i]);
      Window* inner = nullptr;
      unsigned inner_count = 0;
      if (XQueryTree(display, tops[i], &unused, &parent, &inner, &inner_count) != 0) {
        for (unsigned j = 0; j < inner_count; ++j) visit(inner[j]);
        if (inner != nullptr) XFree(inner);
      }
    }
    if (tops != nullptr) XFree(tops);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return out;
}

bool taken(const std::vector<std::pair<int, int>>& places, int x, int y) {
  return std::ranges::any_of(places, [x, y](const auto& p) {
    return std::abs(p.first - x) <= kSamePlacePx && std::abs(p.second - y) <= kSamePlacePx;
  });
}

}  // namespace window_place_detail

void place_clear_of_others(void* gtk_window, std::string_view title_prefix) {
  namespace d = window_place_detail;
  GtkWindow* window = GTK_WINDOW(gtk_window);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(window, &width, &height);
  width = std::min(width, work.width);
  height = std::min(height, work.height);
  int x = work.x + (work.width - width) / 2;
  int y = work.y + (work.height - height) / 2;
  const auto others = d::places_of_others(display, title_prefix);
  for (int step = 0; step < d::kMaxSteps && d::taken(others, x, y); ++step) {
    x = std::min(x + d::kStepPx, work.x + work.width - width);
    y = std::min(y + d::kStepPx, work.y + work.height - height);
  }
  gtk_window_move(window, x, y);
}

}  // namespace shell
