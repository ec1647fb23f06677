/*
 * Hands work to the thread that runs the default GLib context. post() moves the function to the
 * heap behind a one-shot idle source; run_posted runs it, and free_posted deletes it when GLib
 * drops the source. Two atomics, the bound thread's id and the running loop, let other threads ask
 * about or end that loop.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

#include "base/background.hpp"

namespace shell {
namespace main_thread_detail {

std::atomic<std::thread::id> g_main_id{};
std::atomic<GMainLoop*> g_loop{nullptr};

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace main_thread_detail

void bind_main_thread() { main_thread_detail::g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_detail::g_main_id.load() == std::this_thread::get_id(); }

void run_main_loop() {
  bind_main_thread();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  main_thread_detail::g_loop.store(loop);
  g_main_loop_run(loop);
  main_thread_detail::g_loop.store(nullptr);
  g_main_loop_unref(loop);
}

void quit_main_loop() {
  // Posted, not called directly, so that g_loop is read on the loop's own thread and cannot be
  // unreferenced in between. Tasks posted earlier run first, and a quit posted before the loop
  // starts ends it once it runs.
  post([] {
    if (GMainLoop* loop = main_thread_detail::g_loop.load()) g_main_loop_quit(loop);
  });
}

void serve_main_thread_while(std::function<void()> work) {
  std::atomic<bool> finished{false};
  GMainContext* context = g_main_context_default();
  std::thread worker = base::start_thread("main thread served", [&] {
    // A failure of the work is logged; the main thread is let go all the same.
    base::run_job("work beside the main thread", work);
    // The flag must be set before the wake-up: the blocking iteration then returns and finds it
    // set, where otherwise it could sleep on.
    finished.store(true);
    g_main_context_wakeup(context);
  });
  while (!finished.load()) g_main_context_iteration(context, TRUE);
  // The worker uses this function's locals by reference, so it must end before they do.
  worker.join();
}

void post(std::function<void()> fn) {
  // Idle sources of equal priority run in the order they were attached.
  g_idle_add_full(G_PRIORITY_DEFAULT, main_thread_detail::run_posted,
                  new std::function<void()>(std::move(fn)), main_thread_detail::free_posted);
}

}  // namespace shell
