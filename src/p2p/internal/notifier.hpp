// Wake-ups between the endpoint's tasks on its strand. Private to the p2p library.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace p2p::internal {

// Coroutines that wait for a change of shared state wait here and look again once
// woken. Used from the strand only: a change and the check before waiting can then
// never interleave, so no wake-up is lost. A woken waiter resumes as a continuation of
// the current handler, on the same thread, so a wake-up costs no thread switch.
class Notifier {
 public:
  Notifier() = default;
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Returns at the next notify_all(), or early when the awaiting operation is
  // cancelled (the caller checks for that with cancelled()).
  boost::asio::awaitable<void> wait();
  void notify_all();

 private:
  struct Waiter {
    std::uint64_t id;
    boost::asio::any_io_executor executor;  // the waiter's own
    boost::asio::any_completion_handler<void()> handler;
  };
  static void resume(Waiter waiter);
  void wake(std::uint64_t id);

  std::vector<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
  // Cancellation handlers may outlive the notifier; they check this first.
  std::shared_ptr<Notifier*> self_ = std::make_shared<Notifier*>(this);
};

// True when the calling coroutine has been asked to stop.
boost::asio::awaitable<bool> cancelled();

}  // namespace p2p::internal
