// Tries again, on a timer, to write what the sessions of a store hold in memory, so that held
// events reach their logs once the disk takes them again without waiting for the session's next
// event, a restart or a quit. The timer runs only while something is held: an append that holds
// arms it, and it ends after a try that left nothing held.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "agent/app/sessions/session_store.hpp"
#include "base/async.hpp"

namespace agent::app {

// How long after a failed write the held events are tried again.
inline constexpr std::chrono::milliseconds kHeldRetryInterval{2000};

class HeldRetry : public std::enable_shared_from_this<HeldRetry> {
 public:
  // The tries run on `runtime` and write on a worker of `blocking`; the store is held weakly.
  HeldRetry(std::weak_ptr<FileSessionStore> store, base::Executor runtime, base::Executor blocking,
            std::chrono::milliseconds interval)
      : store_(std::move(store)),
        runtime_(std::move(runtime)),
        blocking_(std::move(blocking)),
        interval_(interval) {}

  // Starts the timer unless it runs; from any thread.
  void arm();
  // No try starts after this; the timer ends at its next expiry.
  void stop() { stopped_ = true; }

 private:
  boost::asio::awaitable<void> run();
  // Ends the timer unless `store` (none: the store is gone or the retries stopped) still holds
  // something; whether it ended.
  bool end_unless_held(FileSessionStore* store);

  const std::weak_ptr<FileSessionStore> store_;
  const base::Executor runtime_;
  const base::Executor blocking_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> stopped_ = false;
  std::mutex lock_;  // "held retry lock": guards running_
  bool running_ = false;
};

}  // namespace agent::app
