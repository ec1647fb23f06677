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
#include <deque>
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
#include "p2p/internal/notifier.hpp"
#include "p2p/internal/quic_conn.hpp"
#include "p2p/internal/tls_identity.hpp"

namespace p2p::internal {

class AddressMonitor;
class Discovery;

// One address tried by a dial.
struct DialAttempt {
  SocketAddr addr;
  std::shared_ptr<QuicConn> conn;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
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
  void send_packet(const RawAddr& to, const std::uint8_t* data, std::size_t len);
  // Sends `len` bytes of packets of `segment` bytes each (the last may be shorter) to
  // one address: in one system call where the kernel segments UDP (GSO).
  void send_packets(const RawAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment);
  // How many packets of one size send_packets takes at once.
  std::size_t max_batch() const { return gso_ ? kMaxGsoSegments : 1; }
  static constexpr std::size_t kMaxGsoSegments = 40;
  void register_cid(const std::string& cid, const std::shared_ptr<QuicConn>& conn);
  void unregister_cid(const std::string& cid);
  void remove_conn(const std::shared_ptr<QuicConn>& conn);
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
  boost::asio::awaitable<void> rescan_addresses_op();
  boost::asio::awaitable<void> close_op();
  std::uint64_t address_version() const { return address_version_; }
  void rescan_addresses();
  void close();
  std::size_t connection_count() const { return conns_.size(); }

  // Test support; any thread.
  std::atomic<bool> drop_packets{false};

 private:
  EndpointCore(const boost::asio::any_io_executor& executor, EndpointConfig config);

  boost::asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);
  // Reads what one receive call gives; false when the socket has nothing more for now.
  bool receive_batch(std::vector<std::uint8_t>& buffer, std::vector<std::shared_ptr<QuicConn>>& touched);
  void on_datagram(const RawAddr& from, const std::uint8_t* data, std::size_t len,
                   std::vector<std::shared_ptr<QuicConn>>& touched);
  void abandon(const std::shared_ptr<QuicConn>& conn);
  // Publishes the own record at once, again at each address change and at a fixed
  // interval, until the endpoint closes.
  boost::asio::awaitable<void> publish_loop(std::shared_ptr<EndpointCore> self);
  base::Bytes own_record();

  boost::asio::any_io_executor io_executor_;
  boost::asio::any_io_executor executor_;  // the strand
  EndpointConfig config_;
  std::shared_ptr<TlsIdentity> tls_;
  boost::asio::ip::udp::socket socket_;
  bool dual_stack_ = false;
  bool gso_ = false;  // the kernel segments UDP for us
  bool gro_ = false;  // the kernel may hand us several datagrams in one buffer
  std::uint16_t port_ = 0;
  RawAddr local_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::atomic<bool> closed_{false};  // written on the strand, read anywhere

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
};

}  // namespace p2p::internal
