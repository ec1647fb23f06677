#include "shell/event_queue.hpp"

#include <utility>

namespace shell {

EventQueue::EventQueue(std::function<void(std::function<void()>)> post,
                       std::function<void(const PageEvent&)> deliver)
    : post_(std::move(post)), deliver_(std::move(deliver)) {}

void EventQueue::push(PageEvent event) {
  bool schedule = false;
  {
    std::lock_guard guard(pending_lock_);
    pending_.push_back(std::move(event));
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) post_([this] { drain(); });
}

void EventQueue::drain() {
  // One batch at a time, so events pushed while delivering wait for the next pass
  // and a busy producer cannot hold the main thread here for ever.
  std::deque<PageEvent> batch;
  {
    std::lock_guard guard(pending_lock_);
    batch.swap(pending_);
    drain_scheduled_ = false;
  }
  for (const PageEvent& event : batch) deliver_(event);
}

}  // namespace shell
