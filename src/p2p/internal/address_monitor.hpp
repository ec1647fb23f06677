// The machine's interface addresses and word of their changes. Private to p2p.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "p2p/socket_addr.hpp"

namespace p2p::internal {

// The addresses of the interfaces that are up, each with `port`: IPv4 always, IPv6
// when `with_v6` (link-local IPv6 addresses are left out: they need a scope).
std::vector<SocketAddr> interface_addresses(std::uint16_t port, bool with_v6);

// Calls `on_change` on `executor` whenever the kernel reports that an interface
// address came or went (rtnetlink); where that is not available, every 10 seconds.
class AddressMonitor {
 public:
  static std::shared_ptr<AddressMonitor> start(const boost::asio::any_io_executor& executor,
                                               std::function<void()> on_change);
  ~AddressMonitor();
  // Ends the watch; `on_change` is not called afterwards.
  void stop();

  struct State;

 private:
  explicit AddressMonitor(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace p2p::internal
