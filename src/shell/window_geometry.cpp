#include "shell/window_geometry.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/background.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/stored_file.hpp"

namespace shell {
namespace window_geometry_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::window"};

// Far more than the five numbers need: a bigger file is not ours.
constexpr std::streamsize kMaxFileBytes = 4096;
// Coordinates beyond this are no screen's.
constexpr long long kMaxCoordinate = 1 << 20;

std::optional<int> coordinate(const base::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const long long value = it->get<long long>();
  if (value < -kMaxCoordinate || value > kMaxCoordinate) return std::nullopt;
  return static_cast<int>(value);
}

// Writes come this long after the last move or resize: a drag moves the window many times a
// second.
constexpr guint kSaveDelayMs = 500;

// Writes the newest geometry on a thread of its own, started at the first write: a write and
// its flush to disk may take long on a busy disk, and the window must not stall meanwhile. Of
// several geometries that wait, only the last is written. Ending it writes what waits first.
class Writer {
 public:
  explicit Writer(std::filesystem::path file) : file_(std::move(file)) {}
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void put(const WindowGeometry& geometry) {
    {
      std::lock_guard lock(mutex_);
      waiting_ = geometry;
    }
    if (!thread_.joinable()) thread_ = base::start_thread("window geometry writer", [this] { run(); });
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || waiting_.has_value(); });
      if (!waiting_) return;
      const WindowGeometry next = *std::exchange(waiting_, std::nullopt);
      lock.unlock();
      save_geometry(file_, next);
      lock.lock();
    }
  }

  const std::filesystem::path file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<WindowGeometry> waiting_;
  bool stop_ = false;
  std::thread thread_;  // main thread only
};

struct Keeper {
  explicit Keeper(std::filesystem::path file) : writer(file), file(std::move(file)) {}
  Writer writer;
  std::filesystem::path file;
  WindowGeometry geometry;
  guint pending = 0;  // the timer of a write to come
};

void save_now(Keeper* keeper) {
  if (keeper->pending != 0) {
    g_source_remove(keeper->pending);
    keeper->pending = 0;
  }
  keeper->writer.put(keeper->geometry);
}

gboolean on_save_due(gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  keeper->pending = 0;
  // What leaves it is logged: it must not unwind through the main loop, which would end it.
  base::run_job("window geometry save", [keeper] { keeper->writer.put(keeper->geometry); });
  return G_SOURCE_REMOVE;
}

void save_soon(Keeper* keeper) {
  if (keeper->pending != 0) g_source_remove(keeper->pending);
  keeper->pending = g_timeout_add(kSaveDelayMs, on_save_due, keeper);
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  if (!gtk_widget_get_visible(widget) || gtk_window_is_maximized(window)) return FALSE;
  WindowGeometry now = keeper->geometry;
  gtk_window_get_position(window, &now.x, &now.y);
  gtk_window_get_size(window, &now.width, &now.height);
  if (now.x != keeper->geometry.x || now.y != keeper->geometry.y || now.width != keeper->geometry.width ||
      now.height != keeper->geometry.height) {
    keeper->geometry = now;
    save_soon(keeper);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (maximized != keeper->geometry.maximized) {
    keeper->geometry.maximized = maximized;
    save_soon(keeper);
  }
  return FALSE;
}

void on_keeper_gone(gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  if (keeper->pending != 0) save_now(keeper);
  delete keeper;
}

}  // namespace window_geometry_detail

namespace wgd = window_geometry_detail;

std::string geometry_text(const WindowGeometry& geometry) {
  base::Json out = base::Json::object();
  out["x"] = geometry.x;
  out["y"] = geometry.y;
  out["width"] = geometry.width;
  out["height"] = geometry.height;
  out["maximized"] = geometry.maximized;
  return base::write_json_value(out);
}

std::optional<WindowGeometry> parse_geometry(std::string_view text) {
  auto value = base::parse_json_text(text, base::decode_json_value);
  if (!value || !value->is_object()) return std::nullopt;
  const auto x = wgd::coordinate(*value, "x");
  const auto y = wgd::coordinate(*value, "y");
  const auto width = wgd::coordinate(*value, "width");
  const auto height = wgd::coordinate(*value, "height");
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  const auto maximized = value->find("maximized");
  return WindowGeometry{*x, *y, *width, *height,
                        maximized != value->end() && maximized->is_boolean() && maximized->get<bool>()};
}

WindowGeometry fit_to_area(WindowGeometry geometry, const ScreenArea& area, int min_width, int min_height) {
  geometry.width = std::max(std::min(geometry.width, area.width), std::min(min_width, area.width));
  geometry.height = std::max(std::min(geometry.height, area.height), std::min(min_height, area.height));
  geometry.x = std::clamp(geometry.x, area.x, area.x + area.width - geometry.width);
  geometry.y = std::clamp(geometry.y, area.y, area.y + area.height - geometry.height);
  return geometry;
}

std::optional<WindowGeometry> load_geometry(const std::filesystem::path& file) {
  // Read only when it is a regular file: a FIFO in its place would hang the start.
  auto text = base::read_stored_file(file, static_cast<std::size_t>(wgd::kMaxFileBytes));
  if (!text || !*text) return std::nullopt;
  return parse_geometry(**text);
}

void save_geometry(const std::filesystem::path& file, const WindowGeometry& geometry) {
  const std::string text = geometry_text(geometry);
  auto written = base::write_atomic(file, base::as_bytes(text));
  if (!written) wgd::kLog.warn("the window's size and place were not kept: " + written.error().message);
}

bool keep_window_geometry(void* gtk_window, std::filesystem::path file, int min_width, int min_height) {
  GtkWindow* window = GTK_WINDOW(gtk_window);
  auto* keeper = new wgd::Keeper(std::move(file));
  const std::optional<WindowGeometry> kept = load_geometry(keeper->file);
  if (kept) {
    // The monitor the window's middle was on, or the nearest one when that is gone.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(
        gtk_widget_get_display(GTK_WIDGET(window)), kept->x + kept->width / 2, kept->y + kept->height / 2);
    GdkRectangle work{0, 0, kept->width, kept->height};
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &work);
    keeper->geometry = fit_to_area(*kept, {work.x, work.y, work.width, work.height}, min_width, min_height);
    gtk_window_set_default_size(window, keeper->geometry.width, keeper->geometry.height);
    gtk_window_move(window, keeper->geometry.x, keeper->geometry.y);
    if (keeper->geometry.maximized) gtk_window_maximize(window);
  } else {
    gtk_window_get_default_size(window, &keeper->geometry.width, &keeper->geometry.height);
  }
  g_signal_connect(window, "configure-event", G_CALLBACK(wgd::on_configure), keeper);
  g_signal_connect(window, "window-state-event", G_CALLBACK(wgd::on_window_state), keeper);
  g_object_set_data_full(G_OBJECT(window), "tilvaron-geometry-keeper", keeper, wgd::on_keeper_gone);
  return kept.has_value();
}

}  // namespace shell
