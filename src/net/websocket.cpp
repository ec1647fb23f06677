#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <span>
#include <vector>

#include "net/ca_bundle.hpp"
#include "net/url.hpp"

namespace net {

namespace websocket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

base::Error error_of(const char* step, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout)
    return base::Error(base::ErrorKind::Timeout, std::string(step) + ": timed out");
  if (ec == asio::error::operation_aborted)
    return base::Error(base::ErrorKind::Cancelled, std::string(step) + ": cancelled");
  return base::Error(std::string(step) + ": " + ec.message());
}

void apply_timeouts(auto& stream, const WsOptions& options) {
  beast::get_lowest_layer(stream).expires_never();
  ws::stream_base::timeout t;
  t.handshake_timeout = options.connect_timeout;
  t.idle_timeout = options.idle_timeout;
  t.keep_alive_pings = true;
  stream.set_option(t);
  stream.read_message_max(options.max_message);
  stream.binary(true);
  // A message goes out as one frame. The client side masks it in one reused 64 KiB buffer, a
  // chunk at a time, masking as it copies (the caller's bytes stay as they are); small chunks
  // would each cost a TLS record and a system call.
  stream.auto_fragment(false);
  stream.write_buffer_bytes(kWriteBufferBytes);
}

// The parts of a gathered message as a buffer sequence that the stream may copy for every
// step of the write without copying the parts' list.
struct GatherParts {
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  const_iterator first = nullptr;
  const_iterator last = nullptr;
  const_iterator begin() const { return first; }
  const_iterator end() const { return last; }
};

template <class Stream>
class Connection final : public WsConnection {
 public:
  template <class... Args>
  explicit Connection(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }
  void set_target(std::string target) { target_ = std::move(target); }

  // The message is read straight into the bytes handed back: the first read takes the frame's
  // header and a little of its payload, the next ones the rest of the frame at once.
  asio::awaitable<base::Result<base::Bytes>> read() override {
    base::Bytes message;
    auto buffer = asio::dynamic_buffer(message);
    auto [ec, n] = co_await stream_.async_read(buffer, kTuple);
    if (ec) co_return base::fail(error_of("websocket read", ec));
    co_return message;
  }

  asio::awaitable<base::Status> write(base::ByteView message) override {
    // As a gathered message of one part: Beast's write is compiled for one buffer sequence type.
    const asio::const_buffer one(message.data(), message.size());
    auto [ec, n] = co_await stream_.async_write(GatherParts{&one, &one + 1}, kTuple);
    if (ec) co_return base::fail(error_of("websocket write", ec));
    co_return base::Status{};
  }

  asio::awaitable<base::Status> write_gather(std::span<const base::ByteView> parts) override {
    // One write at a time: the list is the connection's own, reused.
    gather_.clear();
    for (const auto& part : parts) gather_.emplace_back(part.data(), part.size());
    auto [ec, n] =
        co_await stream_.async_write(GatherParts{gather_.data(), gather_.data() + gather_.size()}, kTuple);
    if (ec) co_return base::fail(error_of("websocket write", ec));
    co_return base::Status{};
  }

  void close() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).close();
  }

  const std::string& target() const override { return target_; }
  // Something the stream refers to (its TLS context) and that must live as long.
  void keep(std::shared_ptr<void> what) { kept_ = std::move(what); }

 private:
  std::shared_ptr<void> kept_;
  Stream stream_;
  std::vector<asio::const_buffer> gather_;  // write_gather()'s parts
  std::string target_;
};

asio::awaitable<base::Status> tcp_connect(beast::tcp_stream& lowest,
                                          const tcp::resolver::results_type& results,
                                          const WsOptions& options) {
  lowest.expires_after(options.connect_timeout);
  auto [ec, ep] = co_await lowest.async_connect(results, kTuple);
  if (ec) co_return base::fail(error_of("websocket connect", ec));
  lowest.socket().set_option(tcp::no_delay(true), ec);
  co_return base::Status{};
}

// Made for each connection: the trust settings are read as they are at the time.
std::shared_ptr<asio::ssl::context> client_tls_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  const auto bundle = builtin_ca_bundle();
  ctx->add_certificate_authority(asio::buffer(bundle.data(), bundle.size()), ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

asio::awaitable<base::Result<std::shared_ptr<WsConnection>>> dial(asio::any_io_executor executor,
                                                                  std::string url_text, WsOptions options) {
  auto url = parse_url(url_text);
  if (!url) co_return std::unexpected(url.error());
  const bool tls = url->scheme == "https" || url->scheme == "wss";
  if (!tls && url->scheme != "http" && url->scheme != "ws")
    co_return base::fail("websocket: unsupported scheme " + url->scheme);
  std::string host = url->hostname();
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = url->port.value_or(tls ? 443 : 80);
  std::string target = url->pathname() + url->search();
  if (target.empty()) target = "/";

  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return base::fail(error_of("websocket resolve", rec));

  const std::string host_header = url->host();
  if (tls) {
    auto ctx = client_tls_context();
    auto conn = std::make_shared<Connection<TlsStream>>(executor, *ctx);
    conn->keep(ctx);
    auto& lowest = beast::get_lowest_layer(conn->stream());
    if (auto st = co_await tcp_connect(lowest, results, options); !st) co_return std::unexpected(st.error());
    auto& ssl = conn->stream().next_layer();
    if (url->host_kind == UrlHostKind::Domain) SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str());
    ssl.set_verify_callback(asio::ssl::host_name_verification(host));
    lowest.expires_after(options.connect_timeout);
    auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) co_return base::fail(error_of("websocket TLS handshake", hec));
    auto [wec] = co_await conn->stream().async_handshake(host_header, target, kTuple);
    if (wec) co_return base::fail(error_of("websocket upgrade", wec));
    apply_timeouts(conn->stream(), options);
    conn->set_target(target);
    co_return std::shared_ptr<WsConnection>(std::move(conn));
  }
  auto conn = std::make_shared<Connection<PlainStream>>(executor);
  auto& lowest = beast::get_lowest_layer(conn->stream());
  if (auto st = co_await tcp_connect(lowest, results, options); !st) co_return std::unexpected(st.error());
  lowest.expires_after(options.connect_timeout);
  auto [wec] = co_await conn->stream().async_handshake(host_header, target, kTuple);
  if (wec) co_return base::fail(error_of("websocket upgrade", wec));
  apply_timeouts(conn->stream(), options);
  conn->set_target(target);
  co_return std::shared_ptr<WsConnection>(std::move(conn));
}

class Listener final : public WsListener {
 public:
  Listener(asio::any_io_executor executor, WsOptions options)
      : executor_(std::move(executor)), acceptor_(executor_), options_(options) {}

  base::Status open(const std::string& host, std::uint16_t port, const std::optional<Tls>& tls) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return base::fail("websocket listen: bad address " + host);
    tcp::endpoint ep(address, port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(error_of("websocket listen", ec));
    port_ = acceptor_.local_endpoint().port();
    if (tls) {
      tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->cert_pem), ec);
      if (!ec) tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem, ec);
      if (ec) return base::fail(error_of("websocket listen: certificate", ec));
    }
    return {};
  }

  std::uint16_t port() const override { return port_; }

  asio::awaitable<base::Result<std::shared_ptr<WsConnection>>> accept() override {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return base::fail(error_of("websocket accept", ec));
      socket.set_option(tcp::no_delay(true), ec);
      auto conn = co_await upgrade(std::move(socket));
      if (conn) co_return conn;
      // A peer that fails its handshake is dropped; the next one is waited for.
    }
  }

  void close() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  template <class Stream>
  asio::awaitable<base::Result<std::shared_ptr<WsConnection>>> finish_upgrade(
      std::shared_ptr<Connection<Stream>> conn) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> request;
    auto [rec, n] = co_await beast::http::async_read(conn->stream().next_layer(), buffer, request, kTuple);
    if (rec || !ws::is_upgrade(request)) co_return base::fail("websocket: no upgrade request");
    conn->set_target(std::string(request.target()));
    auto [aec] = co_await conn->stream().async_accept(request, kTuple);
    if (aec) co_return base::fail(error_of("websocket accept", aec));
    apply_timeouts(conn->stream(), options_);
    co_return std::shared_ptr<WsConnection>(std::move(conn));
  }

  asio::awaitable<base::Result<std::shared_ptr<WsConnection>>> upgrade(tcp::socket socket) {
    if (tls_) {
      auto conn = std::make_shared<Connection<TlsStream>>(beast::tcp_stream(std::move(socket)), *tls_);
      conn->keep(tls_);
      auto& lowest = beast::get_lowest_layer(conn->stream());
      lowest.expires_after(options_.connect_timeout);
      auto [hec] =
          co_await conn->stream().next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
      if (hec) co_return base::fail(error_of("websocket TLS handshake", hec));
      beast::flat_buffer buffer;
      beast::http::request<beast::http::empty_body> request;
      auto [rec, n] = co_await beast::http::async_read(conn->stream().next_layer(), buffer, request, kTuple);
      if (rec || !ws::is_upgrade(request)) co_return base::fail("websocket: no upgrade request");
      conn->set_target(std::string(request.target()));
      auto [aec] = co_await conn->stream().async_accept(request, kTuple);
      if (aec) co_return base::fail(error_of("websocket accept", aec));
      apply_timeouts(conn->stream(), options_);
      co_return std::shared_ptr<WsConnection>(std::move(conn));
    }
    auto conn = std::make_shared<Connection<PlainStream>>(std::move(socket));
    beast::get_lowest_layer(conn->stream()).expires_after(options_.connect_timeout);
    co_return co_await finish_upgrade(std::move(conn));
  }

  asio::any_io_executor executor_;
  tcp::acceptor acceptor_;
  WsOptions options_;
  std::uint16_t port_ = 0;
  std::shared_ptr<asio::ssl::context> tls_;
};

}  // namespace websocket_detail

boost::asio::awaitable<base::Result<std::shared_ptr<WsConnection>>> WsConnection::connect(
    boost::asio::any_io_executor executor, std::string url, WsOptions options) {
  co_return co_await websocket_detail::dial(std::move(executor), std::move(url), options);
}

base::Result<std::shared_ptr<WsListener>> WsListener::listen(boost::asio::any_io_executor executor,
                                                             std::string host, std::uint16_t port,
                                                             std::optional<Tls> tls, WsOptions options) {
  auto listener = std::make_shared<websocket_detail::Listener>(std::move(executor), options);
  if (auto st = listener->open(host, port, tls); !st) return std::unexpected(st.error());
  return std::shared_ptr<WsListener>(std::move(listener));
}

}  // namespace net
