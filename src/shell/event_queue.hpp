// Events for the page, raised on any thread and delivered on the main thread in the
// order they were raised.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace shell {

struct PageEvent {
  std::string name;
  std::string script;  // what the webview evaluates (emit_script)
};

class EventQueue {
 public:
  // `post` runs a function on the main thread later (shell::post in the application);
  // `deliver` hands one event to the page and is called on the main thread only.
  EventQueue(std::function<void(std::function<void()>)> post, std::function<void(const PageEvent&)> deliver);

  // Callable from any thread. Events pushed by one thread reach `deliver` in push
  // order; events of different threads in the order their pushes took the lock.
  void push(PageEvent event);

 private:
  void drain();

  std::function<void(std::function<void()>)> post_;
  std::function<void(const PageEvent&)> deliver_;
  std::mutex pending_lock_;
  std::deque<PageEvent> pending_;  // guarded by pending_lock_
  bool drain_scheduled_ = false;   // guarded by pending_lock_
};

}  // namespace shell
