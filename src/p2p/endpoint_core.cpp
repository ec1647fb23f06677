#include "p2p/internal/endpoint_core.hpp"

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/async.hpp"
#include "base/background.hpp"
#include "p2p/internal/address_monitor.hpp"
#include "p2p/internal/discovery.hpp"
#include "p2p/internal/relay_client.hpp"

namespace p2p::internal {

namespace endpoint_core_detail {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr int kSocketBufferBytes = 4 << 20;

base::Error endpoint_closed_error() { return base::Error("endpoint closed"); }

// Headers of a UDP datagram over IPv6, the larger of the two families.
constexpr std::size_t kIpUdpHeaders = 40 + 8;
// Loopback packets are worth their own size only well beyond the network's.
constexpr std::size_t kMinLoopbackPacket = 4096;

// The UDP payload that the route to 127.0.0.1 carries (the loopback interface's MTU, as
// the kernel reports it for a socket connected there), up to `wanted`; 0 when that is
// not worth it or not known. Connecting a UDP socket sends nothing.
std::size_t loopback_payload(std::size_t wanted) {
  if (wanted == 0) return 0;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int mtu = 0;
  socklen_t len = sizeof(mtu);
  const bool known = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
                     ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &len) == 0;
  ::close(fd);
  if (!known || mtu <= 0 || static_cast<std::size_t>(mtu) < kMinLoopbackPacket + kIpUdpHeaders) return 0;
  return std::min(wanted, static_cast<std::size_t>(mtu) - kIpUdpHeaders);
}

// The socket address for `addr` on a socket of the given family; IPv4 addresses are
// mapped into IPv6 on a dual-stack socket.
RawAddr raw_for(const SocketAddr& addr, bool dual_stack) {
  RawAddr out;
  if (dual_stack) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(addr.port);
    if (addr.v6) {
      std::memcpy(&in6->sin6_addr, addr.ip.data(), 16);
    } else {
      std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::memcpy(mapped + 12, addr.ip.data(), 4);
      std::memcpy(&in6->sin6_addr, mapped, 16);
    }
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(addr.port);
    std::memcpy(&in->sin_addr, addr.ip.data(), 4);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

// The endpoint's strand. Over the runtime's own executor type where it is one (it always is in
// the application): a hand-off to the strand then reaches the runtime's queue directly, not
// through a second type-erased executor.
boost::asio::any_io_executor strand_over(const boost::asio::any_io_executor& executor) {
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*io);
  }
  return boost::asio::make_strand(executor);
}

}  // namespace endpoint_core_detail

EndpointCore::EndpointCore(const boost::asio::any_io_executor& executor, EndpointConfig config)
    : io_executor_(executor),
      executor_(endpoint_core_detail::strand_over(executor)),
      config_(std::move(config)),
      socket_(executor_),
      sender_([this](const RawAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment) {
        send_direct(to, data, len, segment);
      }),
      publish_timer_(executor_),
      relay_local_(relay_local_label()) {}

EndpointCore::~EndpointCore() {
  // First the sending thread, which sends through this object's socket and reads its
  // settings: an endpoint never closed may still have batches queued, and the members
  // that die before the sender would otherwise die under its last sends.
  sender_.stop();
  if (monitor_) monitor_->stop();
  // An endpoint never closed still ends its relay connections: each runs on a thread of its
  // own, which ends here. Reached only when the close never ran (as when the runtime dropped it
  // unrun): no runtime may be left to join the threads on.
  for (auto& [url, client] : relays_) client->stop_and_join();
}

base::Result<std::shared_ptr<EndpointCore>> EndpointCore::open(const boost::asio::any_io_executor& executor,
                                                               EndpointConfig config) {
  using namespace endpoint_core_detail;
  auto tls = TlsIdentity::create(config.key);
  if (!tls) return std::unexpected(tls.error());
  std::shared_ptr<EndpointCore> core(new EndpointCore(executor, std::move(config)));
  core->tls_ = std::move(*tls);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, core->reset_secret_.data(), core->reset_secret_.size()) != 0) {
    return base::fail("could not bind: no random bytes");
  }

  // One socket on all interfaces for IPv4 and IPv6 where the system allows it, else
  // IPv4 alone.
  boost::system::error_code ec;
  core->socket_.open(udp::v6(), ec);
  if (!ec) core->socket_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) core->socket_.bind(udp::endpoint(udp::v6(), 0), ec);
  if (!ec) {
    core->dual_stack_ = true;
  } else {
    boost::system::error_code ignored;
    core->socket_.close(ignored);
    ec.clear();
    core->socket_.open(udp::v4(), ec);
    if (!ec) core->socket_.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec)
      return base::fail(base::Error(base::ErrorKind::Io, "could not bind the UDP socket: " + ec.message()));
  }
  core->socket_.non_blocking(true, ec);
  if (ec)
    return base::fail(base::Error(base::ErrorKind::Io, "could not bind the UDP socket: " + ec.message()));
  // Larger buffers absorb bursts; the system may grant less.
  core->socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
  core->socket_.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);

  // Batched sending and receiving where the kernel offers it.
  const int fd = core->socket_.native_handle();
  // Packets are never fragmented: a probe for a larger packet size that the path does
  // not carry must be lost, not arrive in pieces and pass for a larger path.
  const int pmtud = IP_PMTUDISC_DO;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof(pmtud));
  if (core->dual_stack_) {
    const int pmtud6 = IPV6_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtud6, sizeof(pmtud6));
  }
  int gso_probe = 0;
  core->gso_ = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &gso_probe, sizeof(gso_probe)) == 0;
  int on = 1;
  core->gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  core->loopback_packet_size_ = loopback_payload(core->config_.transport.loopback_packet_size);

  const udp::endpoint local = core->socket_.local_endpoint(ec);
  if (ec)
    return base::fail(base::Error(base::ErrorKind::Io, "could not bind the UDP socket: " + ec.message()));
  core->port_ = local.port();
  core->local_.len = static_cast<socklen_t>(local.size());
  std::memcpy(&core->local_.storage, local.data(), local.size());
  core->addresses_ = interface_addresses(core->port_, core->dual_stack_);
  core->address_version_ = 1;
  const auto& discovery = core->config_.discovery;
  if (!discovery.services.empty()) core->discovery_ = std::make_shared<Discovery>(executor, discovery);
  return core;
}

void EndpointCore::start() {
  namespace asio = boost::asio;
  auto self = shared_from_this();
  base::start_job(executor_, "endpoint start", [self] {
    if (self->closed()) return;
    base::spawn_detached(self->executor_, "endpoint receive loop", self->receive_loop(self));
    if (self->discovery_ && self->discovery_->publishes()) {
      base::spawn_detached(self->executor_, "endpoint publish", self->publish_loop(self),
                           self->publish_cancel_.slot());
    }
    // The home relay: where this endpoint can be reached through a relay.
    if (!self->config_.discovery.relay_urls.empty())
      self->relay_client(self->config_.discovery.relay_urls.front());
    std::weak_ptr<EndpointCore> weak = self;
    self->monitor_ = AddressMonitor::start(self->executor_, [weak] {
      if (auto core = weak.lock()) core->rescan_addresses();
    });
  });
}

// ---- sending ------------------------------------------------------------------

RawAddr EndpointCore::raw_direct(const SocketAddr& addr) const {
  return endpoint_core_detail::raw_for(addr, dual_stack_);
}

void EndpointCore::register_cid(const std::string& cid, const std::shared_ptr<QuicConn>& conn) {
  if (!closed()) by_cid_[cid] = conn;
}

void EndpointCore::unregister_cid(const std::string& cid) { by_cid_.erase(cid); }

void EndpointCore::remove_conn(const std::shared_ptr<QuicConn>& conn) {
  conns_.erase(conn);
  conns_changed_.notify_all();
  testing_hold_changed_.notify_all();
}

void EndpointCore::conn_phase_changed() { conns_changed_.notify_all(); }

void EndpointCore::relay_refused() { conns_changed_.notify_all(); }

void EndpointCore::incoming_established(const std::shared_ptr<QuicConn>& conn) {
  if (closed()) return;
  if (!is_relay_addr(conn->remote())) book_.record(conn->peer_id(), conn->remote().to_socket_addr());
  accept_queue_.push_back(conn);
  accept_changed_.notify_all();
}

// ---- dial and accept ------------------------------------------------------------

boost::asio::awaitable<base::Result<std::shared_ptr<QuicConn>>> EndpointCore::connect(NodeAddress address,
                                                                                      std::string alpn) {
  using namespace endpoint_core_detail;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  if (closed()) co_return base::fail(endpoint_closed_error());

  // The addresses given first, then those of the node's own signed record when none
  // were given, then where this endpoint last reached the node.
  std::vector<SocketAddr> candidates = address.direct_addresses();
  // The relay the node is reached through: the one its address names, else the one its
  // record names, else our own home relay. Only an endpoint with relays uses any.
  std::optional<std::string> relay_url;
  const auto& own_relays = config_.discovery.relay_urls;
  for (const auto& a : address.addrs) {
    if (const auto* r = std::get_if<RelayUrl>(&a); r && !relay_url) relay_url = r->url;
  }
  const bool resolving = candidates.empty() && discovery_ && discovery_->resolves();
  if (resolving) {
    auto discovery = discovery_;
    auto record = co_await discovery->resolve(address.node_id);
    if (co_await cancelled())
      co_return base::fail(base::Error(base::ErrorKind::Cancelled, "operation cancelled"));
    if (closed()) co_return base::fail(endpoint_closed_error());
    if (record) {
      candidates = record->direct;
      if (!relay_url && record->relay_url) relay_url = record->relay_url;
    }
  }
  if (own_relays.empty()) relay_url.reset();
  if (!relay_url && !own_relays.empty()) relay_url = own_relays.front();
  for (const auto& known : book_.lookup(address.node_id)) {
    if (std::ranges::find(candidates, known) == candidates.end()) candidates.push_back(known);
  }
  if (!dual_stack_) std::erase_if(candidates, [](const SocketAddr& a) { return a.v6; });
  if (candidates.empty() && !relay_url) {
    co_return base::fail(resolving ? "no path to the node: discovery found no address for it"
                                   : "no path to the node: no direct address is known for it, and no relay "
                                     "server is set");
  }
  std::vector<RawAddr> direct_paths;
  for (const auto& addr : candidates) direct_paths.push_back(raw_for(addr, dual_stack_));
  std::optional<RawAddr> relay_path;
  std::shared_ptr<RelayClient> relay;
  std::uint64_t refusals_before = 0;
  if (relay_url) {
    relay_path = relay_addr_for(address.node_id, *relay_url);
    relay = relay_client(*relay_url);
  }
  if (relay) {
    // Only a refusal of an attempt made since this dial began counts: a relay refused a while
    // ago, or one whose last connection ended (a relay that flaps, up for moments between its
    // outages), is asked again now rather than at the end of its pause, which grows to seconds.
    refusals_before = relay->refusals();
    if (relay->refusal() || !relay->ready()) relay->retry_now();
  }

  // Every address is tried at once; the first completed handshake wins.
  using Attempt = DialAttempt;
  std::vector<Attempt> attempts;
  std::optional<base::Error> setup_error;
  for (const auto& addr : candidates) {
    auto conn = QuicConn::create_client(self, raw_for(addr, dual_stack_), address.node_id, alpn);
    if (!conn) {
      setup_error = conn.error();
      continue;
    }
    conns_.insert(*conn);
    (*conn)->set_paths(relay_path, direct_paths);
    attempts.push_back({addr, *conn});
    (*conn)->flush();
  }
  // The relay is one more way in; once connected, direct paths are probed from there.
  if (relay_path) {
    auto conn = QuicConn::create_client(self, *relay_path, address.node_id, alpn);
    if (conn) {
      conns_.insert(*conn);
      (*conn)->set_paths(relay_path, direct_paths);
      attempts.push_back({SocketAddr{}, *conn, true});
      (*conn)->flush();
    } else {
      setup_error = conn.error();
    }
  }
  if (attempts.empty()) co_return base::fail(*setup_error);

  for (;;) {
    auto winner = std::ranges::find_if(
        attempts, [](const Attempt& a) { return a.conn->phase() == QuicConn::Phase::Established; });
    if (winner != attempts.end()) {
      for (auto& a : attempts) {
        if (a.conn != winner->conn) abandon(a.conn);
      }
      if (!winner->relayed) book_.record(address.node_id, winner->addr);
      winner->conn->start_paths();
      co_return winner->conn;
    }
    if (std::ranges::all_of(attempts, [](const Attempt& a) { return a.conn->close_reason().has_value(); })) {
      // Prefer the account of a node that answered over a time-out.
      auto best = std::ranges::find_if(attempts, [](const Attempt& a) {
        return a.conn->close_reason()->kind != CloseReason::Kind::TimedOut;
      });
      if (best == attempts.end()) best = attempts.begin();
      co_return base::fail(best->conn->close_reason()->display());
    }
    // Every direct attempt has ended and the relay refused its latest connection at once, one
    // made since the dial began: no path is left that could still answer, and the relay's
    // refusal is the cause.
    if (relay && relay->refusals() > refusals_before && std::ranges::all_of(attempts, [](const Attempt& a) {
          return a.relayed || a.conn->close_reason().has_value();
        })) {
      // A node that answered a direct attempt (refused its protocol, its key) says more than
      // the relay: its words, as when the relay only timed out.
      auto answered = std::ranges::find_if(attempts, [](const Attempt& a) {
        return !a.relayed && a.conn->close_reason()->kind != CloseReason::Kind::TimedOut;
      });
      std::optional<base::Error> cause;
      if (answered != attempts.end()) {
        cause = base::Error(answered->conn->close_reason()->display());
      } else {
        cause = relay->refusal();
      }
      if (cause) {
        for (auto& a : attempts) abandon(a.conn);
        co_return base::fail(std::move(*cause));
      }
    }
    if (co_await cancelled()) {
      for (auto& a : attempts) abandon(a.conn);
      co_return base::fail(base::Error(base::ErrorKind::Cancelled, "operation cancelled"));
    }
    co_await conns_changed_.wait();
  }
}

void EndpointCore::abandon(const std::shared_ptr<QuicConn>& conn) {
  if (conn->phase() == QuicConn::Phase::Closed) return;
  conn->close(0, "");
  // Dials still in their handshake are dropped at once; a superseded connection that
  // completed goes through its closing period.
}

std::optional<base::Result<std::shared_ptr<QuicConn>>> EndpointCore::try_accept() {
  while (!accept_queue_.empty()) {
    auto conn = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    if (conn->phase() == QuicConn::Phase::Established) return conn;
  }
  if (closed()) return base::fail(endpoint_core_detail::endpoint_closed_error());
  return std::nullopt;
}

// ---- own addresses --------------------------------------------------------------

NodeAddress EndpointCore::own_address() const {
  NodeAddress out;
  out.node_id = node_id();
  for (const auto& a : addresses_) out.addrs.insert(a);
  if (!config_.discovery.relay_urls.empty()) out.addrs.insert(RelayUrl{config_.discovery.relay_urls.front()});
  return out;
}

boost::asio::awaitable<NodeAddress> EndpointCore::own_address_op() { co_return own_address(); }

boost::asio::awaitable<std::size_t> EndpointCore::connection_count_op() { co_return conns_.size(); }

boost::asio::awaitable<std::size_t> EndpointCore::relays_ready_op() {
  co_return static_cast<std::size_t>(
      std::ranges::count_if(relays_, [](const auto& entry) { return entry.second->ready(); }));
}

boost::asio::awaitable<void> EndpointCore::rescan_addresses_op() {
  rescan_addresses();
  co_return;
}

boost::asio::awaitable<void> EndpointCore::close_op() {
  std::vector<std::shared_ptr<RelayClient>> relays;
  for (const auto& [url, client] : relays_) relays.push_back(client);
  close();
  // The relay clients' threads have ended once the endpoint is closed.
  for (const auto& client : relays) co_await client->stopped();
}

void EndpointCore::rescan_addresses() {
  if (closed()) return;
  auto now = interface_addresses(port_, dual_stack_);
  if (now == addresses_) return;
  addresses_ = std::move(now);
  ++address_version_;
  addresses_changed_.notify_all();
  publish_timer_.cancel();
}

boost::asio::awaitable<std::optional<std::pair<NodeAddress, std::uint64_t>>> EndpointCore::next_address(
    std::uint64_t seen) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  for (;;) {
    if (closed()) co_return std::nullopt;
    if (address_version_ > seen) co_return std::pair{own_address(), address_version_};
    if (co_await cancelled()) co_return std::nullopt;
    co_await addresses_changed_.wait();
  }
}

// ---- publishing ------------------------------------------------------------------

base::Bytes EndpointCore::own_record() {
  AddressRecord record;
  record.node_id = node_id();
  if (!config_.discovery.relay_urls.empty()) record.relay_url = config_.discovery.relay_urls.front();
  record.direct = addresses_;
  // Every record is newer than the one before, even within one clock tick.
  record.timestamp_us = std::max(record_clock_now(), last_record_us_ + 1);
  last_record_us_ = record.timestamp_us;
  return encode_signed_record(record, config_.key);
}

boost::asio::awaitable<void> EndpointCore::publish_loop(std::shared_ptr<EndpointCore> self) {
  namespace asio = boost::asio;
  auto discovery = discovery_;
  while (!closed()) {
    const std::uint64_t seen = address_version_;
    co_await discovery->publish(node_id(), own_record());
    if (closed()) break;
    if (address_version_ != seen) continue;  // the addresses changed meanwhile
    // Until the interval is over or the addresses change (rescan_addresses and close
    // cut the wait short).
    publish_timer_.expires_after(kRepublishInterval);
    boost::system::error_code ec;
    co_await publish_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  (void)self;
}

// ---- closing --------------------------------------------------------------------

void EndpointCore::close() {
  if (closed()) return;
  closed_ = true;
  auto self = shared_from_this();
  const std::vector<std::shared_ptr<QuicConn>> conns(conns_.begin(), conns_.end());
  for (const auto& conn : conns) conn->end_with_endpoint();
  conns_.clear();
  by_cid_.clear();
  accept_queue_.clear();
  // The last packets (the connections' close) leave before the socket closes under the
  // sender's thread.
  sender_.stop();
  boost::system::error_code ec;
  socket_.close(ec);
  if (monitor_) monitor_->stop();
  publish_timer_.cancel();
  publish_cancel_.emit(boost::asio::cancellation_type::terminal);
  for (auto& [url, client] : relays_) client->stop();
  relays_.clear();
  accept_changed_.notify_all();
  conns_changed_.notify_all();
  addresses_changed_.notify_all();
  testing_hold_changed_.notify_all();
}

}  // namespace p2p::internal
