// A bound QUIC endpoint: one UDP socket on all interfaces, one Ed25519 identity,
// connections out (dial) and in (accept). Handles are shared: copies refer to the same
// endpoint, which closes when the last copy goes or close() is called.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/bind_mode.hpp"
#include "p2p/connection.hpp"
#include "p2p/node_address.hpp"
#include "p2p/transport_settings.hpp"

namespace p2p {

namespace internal {
class EndpointCore;
}

struct EndpointConfig {
  crypto::Ed25519KeyPair key;
  // Protocols that incoming connections may speak; others are refused in the handshake.
  std::vector<std::string> alpns;
  TransportSettings transport;
  DiscoverySettings discovery;
};

// Each value is the endpoint's own address: its node id and its direct addresses (the
// machine's interface addresses with the endpoint's port).
class AddressWatch {
 public:
  // The current address at the first call, then each change; nothing once the endpoint
  // has closed.
  boost::asio::awaitable<std::optional<NodeAddress>> next();

 private:
  friend class Endpoint;
  explicit AddressWatch(std::shared_ptr<internal::EndpointCore> core);

  std::shared_ptr<internal::EndpointCore> core_;
  std::uint64_t seen_ = 0;
};

class Endpoint {
 public:
  // Binds the UDP socket (all interfaces, a port the system chooses) and starts serving
  // it on the calling coroutine's executor.
  static boost::asio::awaitable<base::Result<Endpoint>> bind(EndpointConfig config);

  const NodeId& node_id() const;
  // The bound socket's port.
  std::uint16_t port() const;
  const DiscoverySettings& discovery() const;
  const TransportSettings& transport() const;

  // Connects to the node and checks inside the handshake that it holds the key of
  // `address.node_id`. Tries at once the direct addresses of `address` (or of the node's
  // signed record when it gives none), those that this endpoint last reached the node
  // at, and the node's relay (when this endpoint has relays); a connection that comes up
  // through the relay moves to a direct path once one answers. Cancelling the wait
  // abandons the attempt.
  boost::asio::awaitable<base::Result<Connection>> connect(NodeAddress address, std::string alpn);
  // The next incoming connection whose handshake has completed.
  boost::asio::awaitable<base::Result<Connection>> accept();

  // The endpoint's own current address.
  boost::asio::awaitable<NodeAddress> node_address();
  AddressWatch watch_addresses();
  // Tells the endpoint that the network changed: it looks at its addresses again.
  boost::asio::awaitable<void> network_change();

  // Closes every connection (each gets a close packet) and the socket; answers at once.
  boost::asio::awaitable<void> close();
  bool is_closed() const;

  // Test support: how many connections (in any phase) the endpoint holds, and a
  // switch that makes it drop every packet in both directions.
  boost::asio::awaitable<std::size_t> connection_count();
  void testing_drop_packets(bool drop);
  // A switch that drops the packets of direct paths only (relayed ones still flow).
  void testing_block_direct(bool block);
  // What the endpoint has done with the messages its relays passed on.
  struct RelayCounts {
    std::uint64_t messages = 0;       // messages of packets from other nodes, read to their end
    std::uint64_t key_checks = 0;     // node ids checked to be curve points
    std::uint64_t record_checks = 0;  // signatures of call-me records checked
  };
  RelayCounts testing_relay_counts() const;
  // How many of the endpoint's relays are connected, their key proven.
  boost::asio::awaitable<std::size_t> testing_relays_ready();
  // What the relay writers found waiting behind each message they took, all relays together.
  struct RelayWriteQueue {
    std::uint64_t writes = 0;
    std::uint64_t waiting_messages = 0;  // summed over the writes
    std::uint64_t waiting_bytes = 0;     // summed over the writes
    std::uint64_t most_waiting = 0;      // messages, at one write
  };
  RelayWriteQueue testing_relay_write_queue() const;
  // A switch that sends every packet as a message of its own and receives every datagram
  // in a buffer of its own, as on a kernel that neither segments nor joins UDP; and what
  // the socket has batched so far.
  void testing_plain_io(bool plain);
  struct IoCounts {
    std::uint64_t segmented_sends = 0;    // datagrams the kernel cut into packets (GSO)
    std::uint64_t message_sends = 0;      // calls that sent several messages at once
    std::uint64_t joined_reads = 0;       // received buffers that held several datagrams (GRO)
    std::uint64_t handed_over_sends = 0;  // batches sent from the socket's sending thread
  };
  IoCounts testing_io_counts() const;
  // Batches of at least `bytes` go through the sending thread (16 KiB otherwise). How large a
  // batch a bulk transfer writes follows when its acknowledgements come; on busy processors each
  // may free only a packet or two, so a test that needs its bulk handed over asks for less.
  void testing_hand_over_from(std::size_t bytes);
  // Datagrams that arrive are held, not handed to their connections (as by a process that gets
  // no processor while its timers fall due), until one of its connections has found its peer
  // silent for its idle time-out, or has ended; then they are handed on.
  boost::asio::awaitable<void> testing_hold_received();

 private:
  struct Owner;
  explicit Endpoint(std::shared_ptr<Owner> owner);

  std::shared_ptr<Owner> owner_;
};

}  // namespace p2p
