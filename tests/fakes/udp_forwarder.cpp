/*
 * Relays UDP between clients and one target, using a front socket that clients dial and a separate
 * loopback socket for each client endpoint. One coroutine reads the front socket and creates a
 * client's upstream socket on its first datagram; a second coroutine per client carries answers
 * back. The coroutines share one Impl, whose sockets, map and target are touched on a strand
 * instead of under a lock. The coroutines hold that Impl, so dropping the UdpForwarder does not
 * end them; stop() does.
 */
#include "fakes/udp_forwarder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <map>
#include <vector>

namespace fakes {

namespace asio = boost::asio;
using asio::ip::udp;

namespace udp_forwarder_detail {

// An IPv4 address occupies the first four bytes of `addr.ip`; IPv6 uses the whole array.
udp::endpoint to_endpoint(const p2p::SocketAddr& addr) {
  if (!addr.v6) {
    asio::ip::address_v4::bytes_type b{addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]};
    return udp::endpoint(asio::ip::address_v4(b), addr.port);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(addr.ip.begin(), addr.ip.end(), b.begin());
  return udp::endpoint(asio::ip::address_v6(b), addr.port);
}

// A UDP length field has 16 bits, so no datagram is cut short by a buffer of this size.
constexpr std::size_t kDatagramLimit = 65536;

}  // namespace udp_forwarder_detail

// Every socket and map below is touched only on `strand`.
struct UdpForwarder::Impl : std::enable_shared_from_this<UdpForwarder::Impl> {
  explicit Impl(asio::strand<asio::any_io_executor> s) : strand(s), front(s) {}

  asio::strand<asio::any_io_executor> strand;
  udp::socket front;
  udp::endpoint target;
  // Keyed by client endpoint. The target sees a different source port for each client, which is
  // how an answer finds its way back: if client port 5000 got upstream port 41000, whatever
  // arrives at 41000 goes to 5000.
  std::map<udp::endpoint, std::shared_ptr<udp::socket>> upstreams;
  std::uint16_t port = 0;
  bool stopped = false;

  asio::awaitable<void> client_to_node() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(udp_forwarder_detail::kDatagramLimit);
    for (;;) {
      udp::endpoint from;
      auto [error, n] =
          co_await front.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      // A datagram taken in just before stop closed the socket is dropped: forwarding it could open
      // an upstream socket after stop closed them all, and its reader would wait for ever.
      if (stopped) co_return;
      if (error) continue;
      // Indexing inserts a null pointer for an unknown client, which the next test takes as the
      // sign to open its socket.
      auto& upstream = upstreams[from];
      if (!upstream) {
        upstream = std::make_shared<udp::socket>(strand);
        upstream->open(udp::v4());
        upstream->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
        asio::co_spawn(strand, node_to_client(upstream, from), asio::detached);
      }
      boost::system::error_code ignored;
      // A failed send loses just this datagram, as UDP may anyway.
      upstream->send_to(asio::buffer(buffer.data(), n), target, 0, ignored);
    }
  }

  // Both parameters are taken by value: the coroutine outlives the caller's loop pass, and its
  // copy of `upstream` stays valid after stop() clears the map.
  asio::awaitable<void> node_to_client(std::shared_ptr<udp::socket> upstream, udp::endpoint client) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(udp_forwarder_detail::kDatagramLimit);
    for (;;) {
      udp::endpoint from;
      auto [error, n] = co_await upstream->async_receive_from(asio::buffer(buffer), from,
                                                              asio::as_tuple(asio::use_awaitable));
      if (stopped) co_return;
      if (error) continue;
      boost::system::error_code ignored;
      // Sent from the front socket, so the client sees the answer come from the address it
      // dialled. `from` is not compared with the target, so late answers from an earlier target
      // still pass.
      front.send_to(asio::buffer(buffer.data(), n), client, 0, ignored);
    }
  }
};

UdpForwarder::UdpForwarder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpForwarder::~UdpForwarder() = default;

asio::awaitable<std::shared_ptr<UdpForwarder>> UdpForwarder::start(p2p::SocketAddr target) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto impl = std::make_shared<Impl>(strand);
  co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
  impl->target = udp_forwarder_detail::to_endpoint(target);
  impl->front.open(udp::v4());
  impl->front.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Port 0 let the system choose, so the number is known only after bind; the saved copy lets
  // address() work even once the socket is closed.
  impl->port = impl->front.local_endpoint().port();
  asio::co_spawn(strand, impl->client_to_node(), asio::detached);
  co_return std::make_shared<UdpForwarder>(impl);
}

p2p::SocketAddr UdpForwarder::address() const {
  return p2p::SocketAddr::v4_addr({127, 0, 0, 1}, impl_->port);
}

p2p::NodeAddress UdpForwarder::node_address(const p2p::NodeId& node) const {
  p2p::NodeAddress out;
  out.node_id = node;
  out.addrs.insert(address());
  return out;
}

void UdpForwarder::retarget(p2p::SocketAddr target) {
  // Returns without waiting for the strand if it is busy. Upstream sockets are kept, so known
  // clients reach the new target from the same source ports.
  asio::dispatch(impl_->strand,
                 [impl = impl_, target] { impl->target = udp_forwarder_detail::to_endpoint(target); });
}

asio::awaitable<void> UdpForwarder::stop() {
  auto impl = impl_;
  co_await asio::dispatch(asio::bind_executor(impl->strand, asio::use_awaitable));
  // Set in the same strand turn as the closes, so receives they abort find it true and return
  // instead of looping on the error.
  impl->stopped = true;
  boost::system::error_code ignored;
  impl->front.close(ignored);
  for (auto& [client, upstream] : impl->upstreams) upstream->close(ignored);
  impl->upstreams.clear();
}

}  // namespace fakes
