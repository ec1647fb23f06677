// The MCP client's notifications: the broadcast channel of base for JSON values, with room for 64.
// Every receiver gets every value published after it was opened, in order; one that falls more
// than 64 behind loses the oldest it has not read. Publishing never waits, and with no receiver
// open the value is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/broadcast_channel.hpp"
#include "base/json_fwd.hpp"

namespace agent::mcp {

inline constexpr std::size_t kNotificationRoom = 64;

class NotificationReceiver {
 public:
  explicit NotificationReceiver(base::BroadcastReceiver<base::Json> inner);
  NotificationReceiver(NotificationReceiver&&) noexcept;
  NotificationReceiver& operator=(NotificationReceiver&&) noexcept;
  ~NotificationReceiver();

  // The next value, or nothing once every sender is gone and all is read. Values lost by falling
  // behind are passed over and counted in lost().
  boost::asio::awaitable<std::optional<base::Json>> next();
  std::optional<base::Json> try_next();
  // Values lost so far because this receiver fell behind.
  std::uint64_t lost() const;

 private:
  base::BroadcastReceiver<base::Json> inner_;
};

// A sending end; copies count as further senders. Receivers wait on the channel's executor.
class NotificationSender {
 public:
  static NotificationSender make_channel(boost::asio::any_io_executor executor);

  NotificationSender(const NotificationSender& other);
  NotificationSender(NotificationSender&& other) noexcept;
  NotificationSender& operator=(NotificationSender other) noexcept;
  ~NotificationSender();

  void publish(base::Json value) const;
  NotificationReceiver subscribe() const;

 private:
  explicit NotificationSender(base::BroadcastSender<base::Json> inner);
  base::BroadcastSender<base::Json> inner_;
};

}  // namespace agent::mcp
