/*
 * Runs a small SOCKS5 proxy on the loopback interface that connects only to addresses the network
 * guard has approved. The accept loop starts one detached coroutine per client, which reads the
 * request, has the guard resolve and check the host, connects, and then relays bytes both ways.
 * Sockets, acceptor and connection set belong to one strand, so they need no lock, and stop is
 * dispatched onto that strand too. Coroutines hold shared ownership of Impl, which can therefore
 * outlive the SocksGuard that started it.
 */
#include "agent/browser/socks_guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <set>

#include "agent/browser/browser_launch.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/log.hpp"

namespace agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace socks_guard_detail {

inline constexpr base::Logger kLog{"zel_agent_net::browser"};
inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kConnectLimit{10};

// Reply codes of RFC 1928.
enum : std::uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kRefused = 5,
  kCommandNotSupported = 7
};

// True only when all size bytes arrived; end of stream and errors both give false. A size of zero
// succeeds at once.
asio::awaitable<bool> read_exact(tcp::socket& socket, void* data, std::size_t size) {
  auto [ec, n] =
      co_await asio::async_read(socket, asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// Sends version 5, the code, a reserved zero, address type 1 and an all-zero IPv4 address and
// port. A failed write is ignored, because the caller then closes the connection or the relay runs
// into the same error.
asio::awaitable<void> reply(tcp::socket& socket, std::uint8_t code) {
  const std::array<std::uint8_t, 10> bytes{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  (void)co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

struct Request {
  std::string host;
  std::uint16_t port = 0;
  std::uint8_t command = 0;
};

// The greeting and the request; nothing when the client does not speak SOCKS5 without
// authentication.
asio::awaitable<std::optional<Request>> read_request(tcp::socket& socket) {
  std::uint8_t head[2];
  if (!co_await read_exact(socket, head, 2) || head[0] != 5) co_return std::nullopt;
  // The method count is a single byte, so 255 entries hold the longest list a client can send.
  std::array<std::uint8_t, 255> methods{};
  if (!co_await read_exact(socket, methods.data(), head[1])) co_return std::nullopt;
  bool no_auth = false;
  for (std::size_t i = 0; i < head[1]; ++i) no_auth = no_auth || methods[i] == 0;
  // The choice is sent even when no offered method fits: 0xFF tells the client so before the
  // connection is dropped. A client offering zero methods ends up here as well.
  const std::array<std::uint8_t, 2> choice{5, static_cast<std::uint8_t>(no_auth ? 0 : 0xFF)};
  auto [wec, wn] =
      co_await asio::async_write(socket, asio::buffer(choice), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec || !no_auth) co_return std::nullopt;
  std::uint8_t fixed[4];
  if (!co_await read_exact(socket, fixed, 4) || fixed[0] != 5) co_return std::nullopt;
  Request request;
  request.command = fixed[1];
  // Address type 1 is four IPv4 bytes, 3 a length byte followed by a name, 4 sixteen IPv6 bytes.
  // Numeric addresses are turned into text, so the guard receives a host string in all three
  // cases.
  if (fixed[3] == 1) {
    std::array<std::uint8_t, 4> a{};
    if (!co_await read_exact(socket, a.data(), 4)) co_return std::nullopt;
    request.host = asio::ip::address_v4(a).to_string();
  } else if (fixed[3] == 3) {
    std::uint8_t length = 0;
    if (!co_await read_exact(socket, &length, 1)) co_return std::nullopt;
    request.host.assign(length, '\0');
    if (!co_await read_exact(socket, request.host.data(), length)) co_return std::nullopt;
  } else if (fixed[3] == 4) {
    std::array<std::uint8_t, 16> a{};
    if (!co_await read_exact(socket, a.data(), 16)) co_return std::nullopt;
    request.host = asio::ip::address_v6(a).to_string();
  } else {
    co_return std::nullopt;
  }
  std::uint8_t port[2];
  if (!co_await read_exact(socket, port, 2)) co_return std::nullopt;
  // The port comes high byte first: bytes 0x01 and 0xBB give 256 + 187 = 443.
  request.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return request;
}

tcp::endpoint endpoint_of(const NetAddress& address, std::uint16_t port) {
  if (!address.v6) return {asio::ip::address_v4(address.ipv4), port};
  asio::ip::address_v6::bytes_type bytes{};
  // Each 16-bit group is split high byte first, as the address bytes are in network order: 0x2001
  // becomes 0x20, 0x01.
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(address.ipv6[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(address.ipv6[i] & 0xFF);
  }
  return {asio::ip::address_v6(bytes), port};
}

// Copies one direction until the read or write fails, end of stream included. Only this direction
// is then shut down, so the receiver sees the end of the data while the opposite pump can still
// deliver a reply. The shared pointers keep both sockets alive meanwhile.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    auto [wec, wn] =
        co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  from->shutdown(tcp::socket::shutdown_receive, ignored);
}

// Tries the endpoints in order until one connects; an empty list counts as failure. The list is
// taken by value so that it lives in the coroutine frame during the attempts.
asio::awaitable<bool> connect_any(std::shared_ptr<tcp::socket> socket, std::vector<tcp::endpoint> endpoints) {
  auto [ec, endpoint] = co_await asio::async_connect(*socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  co_return !ec;
}

}  // namespace socks_guard_detail

namespace sgd = socks_guard_detail;

struct SocksGuard::Impl : std::enable_shared_from_this<SocksGuard::Impl> {
  Impl(asio::strand<asio::any_io_executor> s, NetGuard g) : strand(s), acceptor(s), guard(std::move(g)) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  NetGuard guard;
  std::uint16_t port = 0;
  bool stopped = false;
  std::set<std::shared_ptr<tcp::socket>> sockets;  // open connections, both sides

  void track(const std::shared_ptr<tcp::socket>& socket) { sockets.insert(socket); }
  // Closing a closed socket or erasing one that is no longer in the set does no harm, so this may
  // follow stop.
  void forget(const std::shared_ptr<tcp::socket>& socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
    sockets.erase(socket);
  }

  asio::awaitable<void> accept_loop() {
    // Keeps Impl alive while the loop is suspended, even after the owning SocksGuard is gone.
    auto self = shared_from_this();
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(strand);
      auto [ec] = co_await acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
      if (ec || stopped) co_return;
      track(socket);
      // Served in its own coroutine, so a slow handshake does not hold up the next accept.
      base::spawn_detached(strand, "socks connection", serve(socket));
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    auto self = shared_from_this();
    auto request = co_await base::with_timeout(sgd::read_request(*client), sgd::kHandshakeLimit);
    // The outer test catches the ten-second limit, the inner one a client whose greeting or
    // request was not usable. Neither gets a SOCKS reply code.
    if (!request || !*request) co_return forget(client);
    const sgd::Request& req = **request;
    // Command 1 is CONNECT; other commands are answered as unsupported before any name is
    // resolved.
    if (req.command != 1) {
      co_await sgd::reply(*client, sgd::kCommandNotSupported);
      co_return forget(client);
    }
    auto addresses = co_await guard.resolve_checked(req.host, req.port);
    if (!addresses) {
      sgd::kLog.warn("SOCKS 拦截：拒绝内网/元数据连接",
                     {{"host", req.host}, {"port", req.port}, {"error", addresses.error().message}});
      co_await sgd::reply(*client, sgd::kNotAllowed);
      co_return forget(client);
    }
    std::vector<tcp::endpoint> endpoints;
    // The connection goes to the very addresses the guard checked. Connecting by name would need a
    // second lookup, which could give a different answer.
    for (const NetAddress& address : *addresses) endpoints.push_back(sgd::endpoint_of(address, req.port));
    auto upstream = std::make_shared<tcp::socket>(strand);
    // Tracked before connecting, so that stop can close it and cancel an attempt in progress.
    track(upstream);
    auto connected =
        co_await base::with_timeout(sgd::connect_any(upstream, std::move(endpoints)), sgd::kConnectLimit);
    // stop has already closed both sockets and emptied the set, so there is no one to answer and
    // nothing to forget.
    if (stopped) co_return;
    if (!connected || !*connected) {
      co_await sgd::reply(*client, sgd::kRefused);
      forget(upstream);
      co_return forget(client);
    }
    // Must be sent before the relay starts, or bytes from upstream could reach the client ahead of
    // the reply.
    co_await sgd::reply(*client, sgd::kSucceeded);
    relay(client, upstream);
  }

  // Both directions at once; the two connections close when both have ended.
  void relay(const std::shared_ptr<tcp::socket>& client, const std::shared_ptr<tcp::socket>& upstream) {
    auto self = shared_from_this();
    // Counts the directions still running. A plain int is enough because both pumps run on the
    // strand, and the count also drops when a pump ends with an exception.
    auto pending = std::make_shared<int>(2);
    auto finish = [self, pending, client, upstream](const std::exception_ptr&) {
      if (--*pending == 0) {
        self->forget(client);
        self->forget(upstream);
      }
    };
    asio::co_spawn(strand, sgd::pump(client, upstream), finish);
    asio::co_spawn(strand, sgd::pump(upstream, client), finish);
  }

  // Must run on the strand. The flag is set first, so coroutines woken by the closing sockets find
  // it. Sockets are closed directly because forget would erase from the set during the loop.
  void stop() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& socket : sockets) socket->close(ignored);
    sockets.clear();
  }
};

base::Result<std::shared_ptr<SocksGuard>> SocksGuard::start(asio::any_io_executor executor, NetGuard guard) {
  auto impl = std::make_shared<Impl>(asio::make_strand(executor), std::move(guard));
  boost::system::error_code ec;
  // Port 0 lets the system choose a free one, which is read back after listening. Each step runs
  // only if the one before succeeded, so the error reported is the first.
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(local.protocol(), ec);
  if (!ec) impl->acceptor.bind(local, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("SOCKS 守卫启动失败：" + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  base::spawn_detached(impl->strand, "socks accept", impl->accept_loop());
  return std::make_shared<SocksGuard>(std::move(impl));
}

SocksGuard::SocksGuard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocksGuard::~SocksGuard() { stop(); }

std::uint16_t SocksGuard::port() const { return impl_->port; }

void SocksGuard::stop() {
  // The lambda holds its own reference to Impl, so the destructor can return before the stop has
  // run. A second stop finds nothing left to close.
  asio::dispatch(impl_->strand, [impl = impl_] { impl->stop(); });
}

// The flags are appended only once the proxy is listening and its port known; on failure extra is
// unchanged. The caller must keep the returned lease for as long as the browser runs, since
// destroying the guard stops the proxy.
boost::asio::awaitable<base::Result<SocksGuardLease>> browser_route(const NetGuard& guard,
                                                                    std::vector<std::string>& extra) {
  auto socks = SocksGuard::start(co_await boost::asio::this_coro::executor, guard);
  if (!socks) co_return base::fail(socks.error());
  for (std::string& flag : strict_proxy_args((*socks)->port())) extra.push_back(std::move(flag));
  co_return SocksGuardLease(std::move(*socks));
}

}  // namespace agent
