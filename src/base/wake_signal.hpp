// A wake-up for one waiting coroutine: notify() from any thread, wait() resumes once
// per notification (notifications before the wait are not lost; several coalesce).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace base {

class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor executor);
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify();
  // Reacts to cancellation like any Asio operation (throws operation_aborted).
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
