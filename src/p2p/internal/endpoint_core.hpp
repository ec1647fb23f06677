// The endpoint's state on its strand: the UDP socket, the routing of packets to
// connections, dialling, accepting, its own addresses. Private to the p2p library.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/result.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/internal/address_book.hpp"
#include "p2p/internal/datagram_socket.hpp"
#include "p2p/internal/notifier.hpp"
#include "p2p/internal/packet_batch.hpp"
#include "p2p/internal/packet_sender.hpp"
#include "p2p/internal/quic_conn.hpp"
#include "p2p/internal/relay_client.hpp"
#include "p2p/internal/tls_identity.hpp"
#include "p2p/relay_protocol.hpp"

namespace p2p::internal {

class AddressMonitor;
class Discovery;
class RelayClient;

// One address tried by a dial.
struct DialAttempt {
  SocketAddr addr;
  std::shared_ptr<QuicConn> conn;
  bool relayed = false;  // through the relay, not to `addr`
};

// A node reached through a relay. Its QUIC packets use a made-up IPv6 address of their
// own (in fd74:766c:7279::/48, never sent to the network), so that a connection takes the
// relay as one more path beside the direct ones.
struct RelayPeer {
  NodeId id{};
  std::string relay_url;
  RawAddr mapped;
  // Direct addresses the node told us of through the relay.
  std::vector<SocketAddr> direct;
  // When we last sent the node an answering call-me, and last read one of its own.
  std::chrono::steady_clock::time_point last_call_me{};
  std::chrono::steady_clock::time_point last_punch{};
  // Whether the node id is a curve point; found out once, at the node's first call-me.
  std::optional<bool> key_is_point;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore>, public PacketSink {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Binds the socket; start() then begins serving it.
  static base::Result<std::shared_ptr<EndpointCore>> open(const boost::asio::any_io_executor& executor,
                                                          EndpointConfig config);
  ~EndpointCore();
  void start();

  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The runtime's own executor, under the strand.
  const boost::asio::any_io_executor& io_executor() const { return io_executor_; }
  const EndpointConfig& config() const { return config_; }
  const NodeId& node_id() const { return config_.key.public_key(); }
  const TlsIdentity& tls() const { return *tls_; }
  std::uint16_t port() const { return port_; }
  const RawAddr& local_addr() const { return local_; }
  std::span<const std::uint8_t> reset_secret() const { return reset_secret_; }
  bool closed() const { return closed_.load(); }

  // Used by the connections.
  // Whether `addr` stands for a node reached through a relay.
  static bool is_relay_addr(const RawAddr& addr);
  // The local address that a dialled connection's relay path names (the socket's own
  // for direct paths): a migration between the two then changes the local address too.
  const RawAddr& relay_local_addr() const { return relay_local_; }
  static RawAddr relay_local_label();
  // The relay server behind a relay address; empty for any other.
  std::string relay_url_of(const RawAddr& addr) const;
  // The node's relay address for packets through `relay_url`; connects to that relay.
  const RawAddr& relay_addr_for(const NodeId& id, const std::string& relay_url);
  // The socket address of `addr` in the socket's family.
  RawAddr raw_direct(const SocketAddr& addr) const;
  // The direct addresses the node sent us through the relay.
  std::vector<SocketAddr> learned_direct(const NodeId& id) const;
  // Sends our signed address record to the node through the relay at `mapped`, so that
  // it opens its side of the direct path (punches) and answers with its own.
  void send_call_me(const RawAddr& mapped, bool answer);
  void send_packet(const RawAddr& to, const std::uint8_t* data, std::size_t len);
  // Sends `len` bytes of packets of `segment` bytes each (the last may be shorter) to
  // one address in one system call: one datagram the kernel cuts up (GSO) where it can,
  // else one message per packet (sendmmsg).
  void send_packets(const RawAddr& to, const std::uint8_t* data, std::size_t len,
                    std::size_t segment) override;
  // A relayed batch's buffer goes to the relay's queue as it is.
  void send_batch(const RawAddr& to, base::Bytes& buffer, std::size_t len, std::size_t segment) override;
  // A direct batch is sealed where it leaves (on the sender's thread when handed over); a
  // relayed one is sealed first.
  void send_sealed(const RawAddr& to, base::Bytes& buffer, std::size_t len, std::size_t segment,
                   SealList& seals) override;
  // How many packets of `segment` bytes send_packets takes at once: what one datagram
  // to be cut up may hold.
  std::size_t max_batch(std::size_t segment) const override;
  static constexpr std::size_t kMaxGsoSegments = 64;
  static constexpr std::size_t kMaxGsoBytes = 65000;
  // The UDP payload of packets on a loopback path: the configured size within what the
  // loopback interface carries; 0 when loopback paths use the network size.
  std::size_t loopback_packet_size() const { return loopback_packet_size_; }
  void register_cid(const std::string& cid, const std::shared_ptr<QuicConn>& conn);
  void unregister_cid(const std::string& cid);
  void remove_conn(const std::shared_ptr<QuicConn>& conn);
  // Whether datagrams have arrived that the connections have not been handed yet: waiting in
  // the socket, or read by the runtime and not yet handed on (its threads may serve a due
  // timer before the receive that woke with it, as after a stretch without the processor).
  bool datagrams_waiting();
  // `conn` found its peer silent for its idle time-out while datagrams were waiting: it is
  // judged again once the receive has handed them on.
  void judge_idle_after_receive(const std::shared_ptr<QuicConn>& conn);
  void conn_phase_changed();
  void incoming_established(const std::shared_ptr<QuicConn>& conn);

  // Operations; coroutines on the strand.
  boost::asio::awaitable<base::Result<std::shared_ptr<QuicConn>>> connect(NodeAddress address,
                                                                          std::string alpn);
  std::optional<base::Result<std::shared_ptr<QuicConn>>> try_accept();
  // What a waiting accept waits on.
  Notifier& accept_changed() { return accept_changed_; }
  // The own address once its version is past `seen`, with that version; nothing once
  // the endpoint has closed.
  boost::asio::awaitable<std::optional<std::pair<NodeAddress, std::uint64_t>>> next_address(
      std::uint64_t seen);
  NodeAddress own_address() const;
  // The same as coroutines, for callers off the strand.
  boost::asio::awaitable<NodeAddress> own_address_op();
  boost::asio::awaitable<std::size_t> connection_count_op();
  boost::asio::awaitable<std::size_t> relays_ready_op();
  boost::asio::awaitable<void> rescan_addresses_op();
  boost::asio::awaitable<void> close_op();
  std::uint64_t address_version() const { return address_version_; }
  void rescan_addresses();
  void close();
  std::size_t connection_count() const { return conns_.size(); }

  // Test support; any thread. testing_drop_packets_ drops every packet (relayed ones too),
  // testing_block_direct_ only those of the UDP socket.
  std::atomic<bool> testing_drop_packets_{false};
  std::atomic<bool> testing_block_direct_{false};
  // Test support; written on the strand, read anywhere.
  struct RelayCounters {
    std::atomic<std::uint64_t> messages{0};       // relay messages of packets read to their end
    std::atomic<std::uint64_t> key_checks{0};     // node ids checked to be curve points
    std::atomic<std::uint64_t> record_checks{0};  // call-me records whose signature was checked
  };
  RelayCounters relay_counters;
  const std::shared_ptr<RelayWriteCounts> relay_write_counts = std::make_shared<RelayWriteCounts>();
  // Test support; any thread. Sends every packet as a message of its own and turns the
  // kernel's joining of received datagrams off, as on a kernel without either.
  void testing_plain_io(bool plain);
  struct IoCounters {
    std::atomic<std::uint64_t> segmented_sends{0};  // datagrams the kernel cut into packets
    std::atomic<std::uint64_t> message_sends{0};    // calls that sent several messages
    std::atomic<std::uint64_t> joined_reads{0};     // buffers that held several datagrams
  };
  IoCounters io_counters;
  // Batches sent from the sender's thread so far; any thread.
  std::uint64_t handed_over_sends() const { return sender_.handed_over(); }
  void testing_hand_over_from(std::size_t bytes) { sender_.testing_set_hand_over_bytes(bytes); }
  // Test support, on the strand: received datagrams are held, not handed on (more wait in the
  // socket), until a connection has found its peer silent for its idle time-out, or ended; then
  // the receive goes on.
  boost::asio::awaitable<void> testing_hold_received_op();

 private:
  EndpointCore(const boost::asio::any_io_executor& executor, EndpointConfig config);

  boost::asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);
  // Judges again the connections that found their peer silent while datagrams waited.
  void judge_idle_again();
  // Hands the datagrams of a received batch to their connections.
  void take_batch(const DatagramBatch& batch, std::vector<std::shared_ptr<QuicConn>>& touched);
  // `now`: when it arrived (QuicConn::clock_now(), read once for a batch).
  void on_datagram(const RawAddr& from, const std::uint8_t* data, std::size_t len, std::uint64_t now,
                   std::vector<std::shared_ptr<QuicConn>>& touched);
  void abandon(const std::shared_ptr<QuicConn>& conn);
  // On the strand: a relay refused a connection attempt; dials look again.
  void relay_refused();
  // The relay client for `url`, started on first use.
  std::shared_ptr<RelayClient> relay_client(const std::string& url);
  void on_relay_message(const std::string& url, const relay::PacketsMessage& message);
  void on_call_me(RelayPeer& peer, base::ByteView body);
  void send_relayed(const RawAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment);
  RelayPeer* relay_peer_of(const RawAddr& addr);
  const RelayPeer* relay_peer_of(const RawAddr& addr) const;
  // Publishes the own record at once, again at each address change and at a fixed
  // interval, until the endpoint closes.
  boost::asio::awaitable<void> publish_loop(std::shared_ptr<EndpointCore> self);
  base::Bytes own_record();

  boost::asio::any_io_executor io_executor_;
  boost::asio::any_io_executor executor_;  // the strand
  EndpointConfig config_;
  std::shared_ptr<TlsIdentity> tls_;
  DatagramSocket socket_;
  bool dual_stack_ = false;
  // The kernel segments UDP for us; written and read where packets are sent.
  std::atomic<bool> gso_{false};
  std::atomic<bool> testing_plain_io_{false};  // testing_plain_io
  // Direct packets leave through it, from the strand or its thread. Its thread touches the
  // socket and the fields above; it ends before any of them (close() and the destructor
  // stop it first).
  PacketSender sender_;
  // The system calls that send `len` bytes of packets of `segment` bytes each to a direct
  // address: on the strand, or on the sender's thread while the strand sends nothing.
  void send_direct(const RawAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment);
  // The same, one message per packet.
  void send_messages(const RawAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment);
  bool gro_ = false;  // the kernel may hand us several datagrams in one buffer
  std::size_t loopback_packet_size_ = 0;
  std::uint16_t port_ = 0;
  RawAddr local_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::atomic<bool> closed_{false};  // written on the strand, read anywhere

  // The receive loop's batch while it runs; on the strand.
  const DatagramBatch* receiving_ = nullptr;
  std::vector<std::weak_ptr<QuicConn>> idle_rechecks_;  // judge_idle_after_receive
  bool testing_hold_received_ = false;                  // testing_hold_received_op
  Notifier testing_hold_changed_;

  std::unordered_map<std::string, std::shared_ptr<QuicConn>> by_cid_;
  std::set<std::shared_ptr<QuicConn>> conns_;
  std::deque<std::shared_ptr<QuicConn>> accept_queue_;
  Notifier accept_changed_;
  Notifier conns_changed_;  // a connection was established or ended: dials look again
  AddressBook book_;

  std::vector<SocketAddr> addresses_;  // interface addresses with our port
  std::uint64_t address_version_ = 0;
  Notifier addresses_changed_;
  std::shared_ptr<AddressMonitor> monitor_;

  // Discovery services; null when the endpoint has none.
  std::shared_ptr<Discovery> discovery_;
  boost::asio::cancellation_signal publish_cancel_;
  boost::asio::steady_timer publish_timer_;
  std::uint64_t last_record_us_ = 0;

  std::map<std::string, std::shared_ptr<RelayClient>> relays_;
  std::vector<RelayPeer> relay_peers_;  // index = the low bits of the relay address
  std::map<NodeId, std::size_t> relay_peer_index_;
  RawAddr relay_local_;
};

}  // namespace p2p::internal
