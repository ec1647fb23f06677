#include "base/wake_signal.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace base {

namespace wake_signal_detail {

// Tells whether the execution context has begun to shut down. A channel's service forgets its
// waiting receiver at shutdown but still expects it, so a send after that point dereferences
// a receiver that is gone; this happens when a coroutine frame holding a queue sender is
// destroyed with its context. The mark is made after the context's channel service and Asio
// shuts services down newest first, so the mark is set before the channels are abandoned.
class ShutdownMark : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ShutdownMark(boost::asio::execution_context& context) : service(context) {}

  bool down() const { return down_.load(std::memory_order_acquire); }

 private:
  void shutdown() override { down_.store(true, std::memory_order_release); }

  std::atomic<bool> down_{false};
};

}  // namespace wake_signal_detail

struct WakeSignal::Impl {
  explicit Impl(boost::asio::any_io_executor executor)
      : channel(executor, 1),
        mark(boost::asio::use_service<wake_signal_detail::ShutdownMark>(
            boost::asio::query(executor, boost::asio::execution::context))) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  const wake_signal_detail::ShutdownMark& mark;  // declared after the channel: made after its service
};

WakeSignal::WakeSignal(boost::asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}

WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() {
  // Once the context shuts down no waiter can run again; the channel must not be touched.
  if (impl_->mark.down()) return;
  (void)impl_->channel.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> WakeSignal::wait() {
  co_await impl_->channel.async_receive(boost::asio::use_awaitable);
}

}  // namespace base
