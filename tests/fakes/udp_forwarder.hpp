// A UDP forwarder on 127.0.0.1 that stands for a node at a fixed address: clients
// dial the forwarder, which passes each client's datagrams to the current target and
// the answers back. Retargeting it after the node restarted on a new port lets a
// client that redials the old address reach the node again, as a node that keeps its
// port would be reached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "p2p/node_address.hpp"
#include "p2p/socket_addr.hpp"

namespace fakes {

class UdpForwarder {
 public:
  static boost::asio::awaitable<std::shared_ptr<UdpForwarder>> start(p2p::SocketAddr target);

  // 127.0.0.1 and the forwarder's port.
  p2p::SocketAddr address() const;
  // `node` reached through the forwarder.
  p2p::NodeAddress node_address(const p2p::NodeId& node) const;
  // Later datagrams of every client go to `target`.
  void retarget(p2p::SocketAddr target);
  // Closes every socket; the forwarding tasks end.
  boost::asio::awaitable<void> stop();

  struct Impl;
  explicit UdpForwarder(std::shared_ptr<Impl> impl);
  ~UdpForwarder();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
