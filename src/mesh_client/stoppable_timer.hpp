// A timer that any thread may stop: its waits run on a strand of their own, a stop posts the
// cancel there, and a stop that comes before a wait begins keeps the wait from beginning.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>

namespace mesh_client {

class StoppableTimer : public std::enable_shared_from_this<StoppableTimer> {
 public:
  explicit StoppableTimer(boost::asio::any_io_executor executor);

  // Where wait() must run.
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }
  // True when `limit` ran out, false when the timer was stopped (before or during the wait).
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);
  // From any thread; for good.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> stopped_{false};
};

}  // namespace mesh_client
