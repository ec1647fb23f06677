/*
 * Runs the timer's wait and its cancel on one strand, beside an atomic flag that outlasts the
 * cancel.
 */
#include "mesh_client/stoppable_timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/background.hpp"

namespace mesh_client {

namespace asio = boost::asio;

StoppableTimer::StoppableTimer(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))), timer_(strand_) {}

asio::awaitable<bool> StoppableTimer::wait(std::chrono::steady_clock::duration limit) {
  if (stopped_) co_return false;
  timer_.expires_after(limit);
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // An expiry already queued when the cancel runs leaves `ec` clear, so the flag still has to be
  // asked.
  co_return !ec && !stopped_;
}

void StoppableTimer::stop() {
  stopped_ = true;
  base::start_job(strand_, "timer stop", [self = shared_from_this()] { self->timer_.cancel(); });
}

}  // namespace mesh_client
