/*
 * Carries wake-ups to a coroutine suspended in wait() through a channel that buffers one message.
 */
#include "mesh_client/wake_signal.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mesh_client {

struct WakeSignal::Impl {
  explicit Impl(boost::asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

WakeSignal::WakeSignal(boost::asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}

WakeSignal::~WakeSignal() = default;

// A notification without a waiter stays in the channel for the next wait(). While it sits there
// try_send fails, so repeated calls merge into one wake-up.
void WakeSignal::notify() { (void)impl_->channel.try_send(boost::system::error_code{}); }

boost::asio::awaitable<void> WakeSignal::wait() {
  co_await impl_->channel.async_receive(boost::asio::use_awaitable);
}

}  // namespace mesh_client
