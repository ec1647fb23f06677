#include "shell/tray_timer.hpp"

#include <glib.h>

#include "base/background.hpp"

namespace shell {
namespace tray_timer_detail {

gboolean fire(gpointer data) {
  // What leaves it is logged: it must not unwind through the main loop, which would end it.
  base::run_job("tray timer", *static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace tray_timer_detail

void run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &tray_timer_detail::fire,
                     new std::function<void()>(std::move(fn)), &tray_timer_detail::drop);
}

}  // namespace shell
