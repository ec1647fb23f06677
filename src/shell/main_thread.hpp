// Reaching the main thread (the thread that runs the GLib default main context, where
// every GTK and WebKit call happens) from any other thread.
#pragma once

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace shell {

// Marks the calling thread as the main thread; start-up calls it before the loop runs.
void bind_main_thread();
bool on_main_thread();

// Runs the default main context on the calling thread until quit_main_loop(); binds
// the calling thread as the main thread first.
void run_main_loop();
// Ends run_main_loop(); callable from any thread.
void quit_main_loop();

// Runs `fn` on the main thread later, in posting order. Never runs it inline. What leaves it is
// logged (as the job "main thread task") and the loop goes on.
void post(std::function<void()> fn);

// Runs `work` on a thread of its own while the calling (main) thread keeps running what is posted
// to it, and answers once `work` has returned. For the end of the process: a command body that
// waits on call() while the runtime is being joined gets its answer instead of waiting for ever.
void serve_main_thread_while(std::function<void()> work);

// Runs `fn` on the main thread and waits for its answer; runs it at once when called
// on the main thread. Never call it while holding a lock the main thread may want, and
// only while the main loop runs.
template <class F>
std::invoke_result_t<F&> call(F fn) {
  using R = std::invoke_result_t<F&>;
  if (on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  std::future<R> answer = task->get_future();
  post([task] { (*task)(); });
  return answer.get();
}

}  // namespace shell
