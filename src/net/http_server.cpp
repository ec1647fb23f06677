#include "net/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/background.hpp"
#include "base/log.hpp"
#include "net/http_body_reader.hpp"
#include "net/http_request_gate.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace http_server_detail {

constexpr base::Logger kLog{"quorvel_app_lib::net"};
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = std::size_t{16} << 20;

}  // namespace http_server_detail

void Router::add(std::string method, std::string path, HttpHandler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void Router::add_streamed(std::string method, std::string path, HttpHandler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler), true});
}

struct HttpServer::Impl {
  using Strand = asio::strand<asio::any_io_executor>;

  Impl(Strand s, SocketAddress a, Router r, HttpServerOptions o)
      : strand(s),
        acceptor(s),
        address(std::move(a)),
        router(std::move(r)),
        options(std::move(o)),
        gate(router, options),
        drained(s, asio::steady_timer::time_point::max()) {}

  Strand strand;
  tcp::acceptor acceptor;
  SocketAddress address;
  Router router;
  HttpServerOptions options;
  http_server_detail::RequestGate gate;
  using Routed = http_server_detail::RequestGate::Routed;
  // Everything below is touched on the strand only.
  bool stopping = false;
  bool aborted = false;
  struct Conn {
    beast::tcp_stream* stream = nullptr;
    bool busy = false;
    bool trusted = false;  // the request in progress proves its caller
    bool evicted = false;  // closed to make room; its task ends as soon as it runs
    // Cancels the connection's task, and with it a route that is still running.
    std::shared_ptr<asio::cancellation_signal> cancel;
  };
  std::map<std::uint64_t, Conn> conns;
  std::uint64_t next_conn = 0;
  asio::steady_timer drained;  // cancelled when the last connection ends after a stop

  void close_conn(Conn& conn) {
    if (conn.stream == nullptr) return;  // not started yet; it sees `stopping` first thing
    boost::system::error_code ignored;
    conn.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn.stream->socket().close(ignored);
  }

  void begin_stop(bool hard) {
    stopping = true;
    aborted = aborted || hard;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& [id, conn] : conns) {
      if (hard || !conn.busy) close_conn(conn);
      if (hard) conn.cancel->emit(asio::cancellation_type::terminal);
    }
    if (conns.empty() || hard) drained.cancel();
  }

  // Room for one more connection: below the limit, or after closing the oldest connection that
  // has no request in progress or whose request does not prove its caller. False when every open
  // one holds a request in progress and there is no judge of proof; with one, such a connection
  // is let in over the limit.
  bool make_room() {
    if (options.max_connections == 0) return true;
    std::size_t open = 0;
    for (const auto& [id, conn] : conns) open += conn.evicted ? 0 : 1;
    if (open < options.max_connections) return true;
    const bool judged = static_cast<bool>(options.trusted_head);
    for (auto& [id, conn] : conns) {  // in the order they came
      const bool in_progress = conn.stream != nullptr && conn.busy;
      if (conn.evicted || (in_progress && (!judged || conn.trusted))) continue;
      conn.evicted = true;
      close_conn(conn);
      return true;
    }
    return judged;
  }

  // The answer to a request whose head gate.refuse_head() let pass, routed by its head.
  asio::awaitable<HttpResponse> answer(HttpRequest request, const Routed& routed) const {
    const std::string origin = gate.accepted_origin(request.headers).value_or("");
    if (auto layer = gate.preflight_answer(request, origin)) co_return std::move(*layer);
    const Router::Route* found = routed.route;
    HttpResponse response;
    if (found != nullptr) {
      try {
        response = co_await found->handler(std::move(request));
      } catch (const std::exception& e) {
        if (aborted) throw;
        http_server_detail::kLog.error(std::string("route failed: ") + e.what());
        response = HttpResponse::empty(500);
      }
    } else if (!routed.allowed.empty()) {
      response = HttpResponse::empty(405);
      response.headers.set("allow", routed.allowed);
    } else {
      response = HttpResponse::empty(404);
    }
    gate.add_cors(response, origin);
    co_return response;
  }
};

namespace http_server_detail {

template <class Message>
void copy_headers(const HttpHeaders& from, Message& to) {
  for (const auto& field : from.fields()) to.insert(field.name, field.value);
}

// Arms the time-out of the next write: it counts from now.
void arm_write(beast::tcp_stream& stream, std::chrono::steady_clock::duration limit) {
  if (limit == std::chrono::steady_clock::duration::zero()) {
    stream.expires_never();
  } else {
    stream.expires_after(limit);
  }
}

// The head of an answer to HEAD: what the GET answer's head would be, and no body.
asio::awaitable<bool> write_head_only(beast::tcp_stream& stream, const HttpResponse& response,
                                      bool keep_alive, std::chrono::steady_clock::duration limit) {
  http::response<http::empty_body> head;
  head.version(11);
  head.result(response.status);
  copy_headers(response.headers, head);
  head.keep_alive(keep_alive);
  if (response.pieces) {
    head.chunked(true);
  } else {
    head.content_length(response.body.size());
  }
  http::response_serializer<http::empty_body> serializer{head};
  arm_write(stream, limit);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple);
  co_return !ec;
}

// False when the connection cannot go on. `limit`: the time-out of each write.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse response, bool keep_alive,
                                     std::chrono::steady_clock::duration limit, bool head_only = false) {
  if (head_only) co_return co_await write_head_only(stream, response, keep_alive, limit);
  if (!response.pieces) {
    http::response<http::string_body> out;
    out.version(11);
    out.result(response.status);
    copy_headers(response.headers, out);
    out.keep_alive(keep_alive);
    out.body() = std::move(response.body);
    out.prepare_payload();
    arm_write(stream, limit);
    auto [ec, n] = co_await http::async_write(stream, out, kTuple);
    co_return !ec;
  }
  http::response<http::empty_body> head;
  head.version(11);
  head.result(response.status);
  copy_headers(response.headers, head);
  head.keep_alive(keep_alive);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer{head};
  arm_write(stream, limit);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple);
  if (ec) co_return false;
  for (;;) {
    std::optional<std::string> piece = co_await response.pieces();
    if (!piece) break;
    if (piece->empty()) continue;
    arm_write(stream, limit);
    auto [wec, wn] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), kTuple);
    if (wec) co_return false;
  }
  arm_write(stream, limit);
  auto [lec, ln] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
  co_return !lec;
}

// After an early answer the client may still be sending: read and drop what comes for a while,
// so that closing does not reset the connection before the client has read the answer.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainLimit);
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (total < kDrainBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    total += n;
  }
}

// A request's head as the screens see it: everything but the body.
HttpRequest head_of(const http::request<http::string_body>& in) {
  HttpRequest out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  out.path = out.target.substr(0, out.target.find('?'));
  for (const auto& field : in) out.headers.add(std::string(field.name_string()), std::string(field.value()));
  return out;
}

HttpRequest to_request(HttpRequest head, http::request<http::string_body>&& in) {
  head.body = std::move(in.body());
  return head;
}

// A request to a route that reads its body in pieces, once its head has passed; false when the
// connection cannot go on.
asio::awaitable<bool> serve_streamed(const std::shared_ptr<HttpServer::Impl>& impl, beast::tcp_stream& stream,
                                     beast::flat_buffer& buffer, BodyParser& head_parser, HttpRequest head,
                                     const HttpServer::Impl::Routed& routed, bool untrusted,
                                     std::chrono::steady_clock::time_point deadline) {
  const auto& options = impl->options;
  PieceParser parser(std::move(head_parser));
  parser.body_limit(options.body_limit);
  BodyPieceReader reader(stream, buffer, parser, BodyClock(options, untrusted, deadline));
  const bool keep_alive = parser.get().keep_alive();
  const std::string origin = impl->gate.accepted_origin(head.headers).value_or("");
  head.body_pieces = [&reader] { return reader.next(); };
  HttpResponse response;
  try {
    response = co_await impl->answer(std::move(head), routed);
  } catch (const boost::system::system_error&) {
    // Cancelled by abort().
  }
  if (impl->aborted) co_return false;
  co_await reader.drop_rest();
  if (reader.error() == http::error::body_limit) {
    HttpResponse refused = options.too_large();
    impl->gate.add_cors(refused, origin);
    if (co_await write_response(stream, std::move(refused), false, options.write_timeout)) {
      co_await drain(stream);
    }
    co_return false;
  }
  if (reader.error()) co_return false;
  stream.expires_never();
  const bool go_on = keep_alive && !impl->stopping;
  co_return co_await write_response(stream, std::move(response), go_on, options.write_timeout) && go_on;
}

asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Impl> impl, tcp::socket socket,
                                       std::uint64_t id) {
  // Answers go out in pieces (the head, then each event of a stream): without this a piece waits
  // for the peer's delayed acknowledgement of the one before (40 ms) on a connection kept open.
  boost::system::error_code no_delay_error;
  socket.set_option(tcp::no_delay(true), no_delay_error);
  beast::tcp_stream stream(std::move(socket));
  impl->conns[id].stream = &stream;
  beast::flat_buffer buffer;
  const auto& options = impl->options;
  for (;;) {
    impl->conns[id].busy = false;
    impl->conns[id].trusted = false;
    if (impl->stopping || impl->conns[id].evicted) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.body_limit);
    // The head and the body share one deadline.
    const auto deadline = std::chrono::steady_clock::now() + options.idle_timeout;
    stream.expires_at(deadline);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    // A announced length over the limit ends the head already.
    const bool too_large = hec == http::error::body_limit;
    if (hec && !too_large) break;
    HttpRequest head = head_of(parser.get());
    const HttpServer::Impl::Routed routed = impl->gate.route_of(head);
    // Known before any await, so that eviction never takes a request that proves the token for an
    // unproven one.
    const bool trusted = options.trusted_head && options.trusted_head(head);
    impl->conns[id].busy = true;
    impl->conns[id].trusted = trusted;
    // The screens and the gate see the head alone: a refused request's body is never read.
    std::optional<HttpResponse> early = impl->gate.refuse_head(head, routed);
    if (!early && options.screen_head_async && !impl->gate.open_preflight_of(head)) {
      try {
        early = co_await options.screen_head_async(head);
      } catch (const boost::system::system_error&) {
        // Cancelled by abort().
      }
      if (impl->aborted) break;
      if (early) impl->gate.add_cors(*early, impl->gate.accepted_origin(head.headers).value_or(""));
    }
    if (!early && too_large) {
      early = options.too_large();
      impl->gate.add_cors(*early, impl->gate.accepted_origin(head.headers).value_or(""));
    }
    if (early) {
      if (co_await write_response(stream, std::move(*early), false, options.write_timeout)) {
        co_await drain(stream);
      }
      break;
    }
    const auto expect = parser.get()[http::field::expect];
    if (header_name_equals(expect, "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      arm_write(stream, options.write_timeout);
      auto [cec, cn] = co_await http::async_write(stream, go_on, kTuple);
      if (cec) break;
    }
    if (routed.route != nullptr && routed.route->streamed_body && !impl->gate.open_preflight_of(head)) {
      if (!co_await serve_streamed(impl, stream, buffer, parser, std::move(head), routed,
                                   options.trusted_head && !trusted, deadline))
        break;
      continue;
    }
    const boost::system::error_code bec =
        options.trusted_head && !trusted
            ? co_await read_untrusted_body(stream, buffer, parser, options, deadline)
            : co_await read_body(stream, buffer, parser, deadline);
    if (bec == http::error::body_limit) {
      HttpResponse refused = options.too_large();
      impl->gate.add_cors(refused, impl->gate.accepted_origin(head.headers).value_or(""));
      if (co_await write_response(stream, std::move(refused), false, options.write_timeout)) {
        co_await drain(stream);
      }
      break;
    }
    if (bec) break;
    stream.expires_never();
    const bool keep_alive = parser.get().keep_alive();
    const bool head_only = parser.get().method() == http::verb::head;
    HttpResponse response;
    try {
      response = co_await impl->answer(to_request(std::move(head), parser.release()), routed);
    } catch (const boost::system::system_error&) {
      // Cancelled by abort().
    }
    if (impl->aborted) break;
    const bool go_on = keep_alive && !impl->stopping;
    if (!co_await write_response(stream, std::move(response), go_on, options.write_timeout, head_only) ||
        !go_on) {
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  impl->conns.erase(id);
  if (impl->stopping && impl->conns.empty()) impl->drained.cancel();
}

asio::awaitable<base::Status> accept_loop(std::shared_ptr<HttpServer::Impl> impl) {
  base::Status outcome;
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(kTuple);
    if (impl->stopping) break;
    if (ec) {
      // Out of descriptors and the like pass; anything else ends the server.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        asio::steady_timer pause(impl->strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      outcome = base::fail(error_text(ec), base::ErrorKind::Io);
      impl->begin_stop(false);
      break;
    }
    if (!impl->make_room()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const std::uint64_t id = impl->next_conn++;
    auto cancel = std::make_shared<asio::cancellation_signal>();
    impl->conns[id] = HttpServer::Impl::Conn{nullptr, true, false, false, cancel};
    base::spawn_detached(impl->strand, "http connection", serve_connection(impl, std::move(socket), id),
                         cancel->slot(), cancel);
  }
  while (!impl->aborted && !impl->conns.empty()) {
    impl->drained.expires_at(asio::steady_timer::time_point::max());
    co_await impl->drained.async_wait(kTuple);
  }
  co_return outcome;
}

asio::awaitable<void> begin_graceful_stop(std::shared_ptr<HttpServer::Impl> impl) {
  impl->begin_stop(false);
  co_return;
}

}  // namespace http_server_detail

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

base::Result<std::shared_ptr<HttpServer>> HttpServer::bind(asio::any_io_executor executor,
                                                           const SocketAddress& address, Router router,
                                                           HttpServerOptions options) {
  namespace d = http_server_detail;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) return base::fail(d::error_text(ec), base::ErrorKind::InvalidInput);
  auto impl =
      std::make_unique<Impl>(asio::make_strand(executor), address, std::move(router), std::move(options));
  const tcp::endpoint endpoint(ip, address.port);
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return base::fail(d::error_text(ec), base::ErrorKind::Io);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return base::fail(d::error_text(ec), base::ErrorKind::Io);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return base::fail(d::error_text(ec), base::ErrorKind::Io);
  }
  impl->address.port = acceptor.local_endpoint().port();
  return std::make_shared<HttpServer>(std::move(impl));
}

const SocketAddress& HttpServer::address() const { return impl_->address; }

asio::awaitable<base::Status> HttpServer::serve() {
  // The connections share the state; the server object itself may go first.
  std::shared_ptr<Impl> impl(shared_from_this(), impl_.get());
  co_return co_await base::await_on(impl_->strand, http_server_detail::accept_loop(impl));
}

void HttpServer::stop() {
  std::shared_ptr<Impl> impl(shared_from_this(), impl_.get());
  base::start_job(impl_->strand, "http server stop", [impl] { impl->begin_stop(false); });
}

asio::awaitable<void> HttpServer::stop_listening() {
  std::shared_ptr<Impl> impl(shared_from_this(), impl_.get());
  co_await base::await_on(impl_->strand, http_server_detail::begin_graceful_stop(impl));
}

void HttpServer::abort() {
  std::shared_ptr<Impl> impl(shared_from_this(), impl_.get());
  base::start_job(impl_->strand, "http server abort", [impl] { impl->begin_stop(true); });
}

}  // namespace net
