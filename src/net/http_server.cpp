#include "net/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
#include "base/log.hpp"
#include "base/os_error.hpp"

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
// An unproven body may start slowly for this long before its minimum rate counts.
constexpr auto kRateGrace = std::chrono::seconds(1);
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::os_error_text(ec.value());
  }
  return ec.message();
}

bool path_matches(std::string_view route, std::string_view path) {
  if (route.ends_with('*')) return path.starts_with(route.substr(0, route.size() - 1));
  return route == path;
}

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
        drained(s, asio::steady_timer::time_point::max()) {}

  Strand strand;
  tcp::acceptor acceptor;
  SocketAddress address;
  Router router;
  HttpServerOptions options;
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

  // The answer to a request that announces a body no route takes: 404 or 405; nothing when a
  // route takes the method on that path (or the request has no body).
  std::optional<HttpResponse> refuse_unrouted_body(const HttpRequest& head) const {
    if (!announces_body(head.headers)) return std::nullopt;
    std::string allowed;
    for (const auto& route : router.routes()) {
      if (!http_server_detail::path_matches(route.path, head.path)) continue;
      if (route_takes(route, head.method)) return std::nullopt;
      allowed += (allowed.empty() ? "" : ",") + route.method;
    }
    HttpResponse refused = HttpResponse::empty(allowed.empty() ? 404 : 405);
    if (!allowed.empty()) refused.headers.set("allow", allowed);
    return refused;
  }

  // `origin`: the request's Origin when the cross-origin layer accepted it, else empty.
  void add_cors(HttpResponse& response, std::string_view origin) const {
    if (options.open_cors) {
      response.headers.set("vary", http_server_detail::kVary);
      response.headers.set("access-control-allow-origin", "*");
      response.headers.set("access-control-expose-headers", "*");
      return;
    }
    if (!options.origin_allowed) return;
    response.headers.set("vary", http_server_detail::kVary);
    if (origin.empty()) return;
    response.headers.set("access-control-allow-origin", std::string(origin));
    response.headers.set("access-control-expose-headers", "*");
  }

  // The Origin of a request that may be served: empty without one (or without the layer);
  // nothing when the layer refuses it.
  std::optional<std::string> accepted_origin(const HttpHeaders& headers) const {
    if (!options.origin_allowed) return std::string();
    const auto origin = headers.find("origin");
    if (!origin) return std::string();
    if (!options.origin_allowed(*origin)) return std::nullopt;
    return std::string(*origin);
  }

  // The answer of the Host and Origin screens to a request they refuse.
  std::optional<HttpResponse> screen(const HttpRequest& request) const {
    if (options.host_allowed) {
      const auto host = request.headers.find("host");
      if (!host || !options.host_allowed(*host)) return HttpResponse::text(403, "host not allowed");
    }
    if (!accepted_origin(request.headers)) {
      HttpResponse refused = HttpResponse::text(403, "origin not allowed");
      add_cors(refused, {});
      return refused;
    }
    return std::nullopt;
  }

  bool open_preflight_of(const HttpRequest& request) const {
    return options.open_cors && request.method == "OPTIONS" &&
           request.headers.find("access-control-request-method").has_value();
  }

  // The answer to a request refused on its head alone, with the cross-origin headers; nothing for
  // one that goes on to its body.
  std::optional<HttpResponse> refuse_head(const HttpRequest& head) const {
    if (open_preflight_of(head)) return std::nullopt;
    if (auto refused = screen(head)) return refused;
    std::optional<HttpResponse> refused;
    if (options.screen_head) refused = options.screen_head(head);
    if (!refused) refused = refuse_unrouted_body(head);
    if (refused) add_cors(*refused, accepted_origin(head.headers).value_or(""));
    return refused;
  }

  HttpResponse preflight(const HttpRequest& request, std::string_view origin) const {
    std::vector<std::string_view> seen;
    std::string methods;
    for (const auto& route : router.routes()) {
      if (!http_server_detail::path_matches(route.path, request.path)) continue;
      if (std::ranges::find(seen, route.method) != seen.end()) continue;
      seen.push_back(route.method);
      methods += (methods.empty() ? "" : ", ") + route.method;
    }
    HttpResponse out = HttpResponse::empty(200);
    add_cors(out, origin);
    out.headers.set("access-control-allow-methods", methods);
    if (const auto asked = request.headers.find("access-control-request-headers")) {
      out.headers.set("access-control-allow-headers", std::string(*asked));
    }
    return out;
  }

  static HttpResponse open_preflight() {
    HttpResponse out = HttpResponse::empty(200);
    out.headers.set("vary", http_server_detail::kVary);
    out.headers.set("access-control-allow-origin", "*");
    out.headers.set("access-control-allow-methods", "*");
    out.headers.set("access-control-allow-headers", "*");
    return out;
  }

  bool route_takes(const Router::Route& route, std::string_view method) const {
    return route.method == method || route.method == "*" ||
           (options.head_through_get && method == "HEAD" && route.method == "GET");
  }

  // The route that takes the request; nothing when none does, with the methods of the routes on
  // its path in `allowed` when asked for.
  const Router::Route* find_route(const HttpRequest& request, std::string* allowed = nullptr) const {
    for (const auto& route : router.routes()) {
      if (!http_server_detail::path_matches(route.path, request.path)) continue;
      if (route_takes(route, request.method)) return &route;
      if (allowed != nullptr) *allowed += (allowed->empty() ? "" : ",") + route.method;
    }
    return nullptr;
  }

  // Whether the request goes to a route that reads its body in pieces.
  bool streams_body(const HttpRequest& head) const {
    if (open_preflight_of(head) || screen(head)) return false;
    const Router::Route* route = find_route(head);
    return route != nullptr && route->streamed_body;
  }

  asio::awaitable<HttpResponse> answer(HttpRequest request) const {
    if (open_preflight_of(request)) co_return open_preflight();
    if (auto refused = screen(request)) co_return std::move(*refused);
    const std::string origin = accepted_origin(request.headers).value_or("");
    if (!origin.empty() && request.method == "OPTIONS" &&
        request.headers.find("access-control-request-method")) {
      co_return preflight(request, origin);
    }
    std::string allowed;
    const Router::Route* found = find_route(request, &allowed);
    HttpResponse response;
    if (found != nullptr) {
      try {
        response = co_await found->handler(std::move(request));
      } catch (const std::exception& e) {
        if (aborted) throw;
        http_server_detail::kLog.error(std::string("route failed: ") + e.what());
        response = HttpResponse::empty(500);
      }
    } else if (!allowed.empty()) {
      response = HttpResponse::empty(405);
      response.headers.set("allow", allowed);
    } else {
      response = HttpResponse::empty(404);
    }
    add_cors(response, origin);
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

using BodyParser = http::request_parser<http::string_body>;

asio::awaitable<boost::system::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     BodyParser& parser,
                                                     std::chrono::steady_clock::time_point deadline) {
  stream.expires_at(deadline);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  co_return ec;
}

// When the next piece of a body must have arrived. Every body shares the head's deadline; one
// whose request proves no caller must also arrive within the untrusted time and, after the first
// second, at the untrusted rate at least, checked at every piece that arrives.
class BodyClock {
 public:
  using Clock = std::chrono::steady_clock;
  BodyClock(const HttpServerOptions& options, bool untrusted, Clock::time_point deadline)
      : start_(Clock::now()), deadline_(deadline), rate_(untrusted ? options.untrusted_body_rate : 0) {
    if (untrusted && options.untrusted_body_timeout != Clock::duration::zero()) {
      deadline_ = std::min(deadline_, start_ + options.untrusted_body_timeout);
    }
  }
  Clock::time_point next() const {
    if (rate_ == 0) return deadline_;
    const auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(received_) / static_cast<double>(rate_)));
    return std::min(deadline_, start_ + kRateGrace + earned);
  }
  void received(std::size_t n) { received_ += n; }

 private:
  Clock::time_point start_;
  Clock::time_point deadline_;
  std::size_t rate_;
  std::uint64_t received_ = 0;
};

asio::awaitable<boost::system::error_code> read_untrusted_body(
    beast::tcp_stream& stream, beast::flat_buffer& buffer, BodyParser& parser,
    const HttpServerOptions& options, std::chrono::steady_clock::time_point deadline) {
  BodyClock clock(options, true, deadline);
  while (!parser.is_done()) {
    stream.expires_at(clock.next());
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    if (ec) co_return ec;
    clock.received(n);
  }
  co_return boost::system::error_code{};
}

// A body read in pieces for a streamed route, into one buffer of this size.
constexpr std::size_t kBodyPiece = 65536;
using PieceParser = http::request_parser<http::buffer_body>;

class BodyPieceReader {
 public:
  BodyPieceReader(beast::tcp_stream& stream, beast::flat_buffer& buffer, PieceParser& parser,
                  const BodyClock& clock)
      : stream_(stream), buffer_(buffer), parser_(parser), clock_(clock) {}

  // The next piece, nothing at the end; the failure is kept in error().
  asio::awaitable<base::Result<std::optional<std::string>>> next() {
    while (!error_ && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      stream_.expires_at(clock_.next());
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kTuple);
      clock_.received(n);
      const std::size_t got = piece_.size() - body.size;
      if (ec && ec != http::error::need_buffer) error_ = ec;
      if (got != 0 && !error_) co_return std::optional<std::string>(std::string(piece_.data(), got));
    }
    if (error_) co_return base::fail(error_text(error_), base::ErrorKind::Io);
    co_return std::optional<std::string>();
  }
  // Reads what is left of the body and drops it.
  asio::awaitable<void> drop_rest() {
    while (!error_ && !parser_.is_done()) (void)co_await next();
  }
  const boost::system::error_code& error() const { return error_; }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  PieceParser& parser_;
  BodyClock clock_;
  boost::system::error_code error_;
  std::array<char, kBodyPiece> piece_;
};

HttpRequest to_request(HttpRequest head, http::request<http::string_body>&& in) {
  head.body = std::move(in.body());
  return head;
}

// A request to a route that reads its body in pieces, once its head has passed; false when the
// connection cannot go on.
asio::awaitable<bool> serve_streamed(const std::shared_ptr<HttpServer::Impl>& impl, beast::tcp_stream& stream,
                                     beast::flat_buffer& buffer, BodyParser& head_parser, HttpRequest head,
                                     bool untrusted, std::chrono::steady_clock::time_point deadline) {
  const auto& options = impl->options;
  PieceParser parser(std::move(head_parser));
  parser.body_limit(options.body_limit);
  BodyPieceReader reader(stream, buffer, parser, BodyClock(options, untrusted, deadline));
  const bool keep_alive = parser.get().keep_alive();
  const std::string origin = impl->accepted_origin(head.headers).value_or("");
  head.body_pieces = [&reader] { return reader.next(); };
  HttpResponse response;
  try {
    response = co_await impl->answer(std::move(head));
  } catch (const boost::system::system_error&) {
    // Cancelled by abort().
  }
  if (impl->aborted) co_return false;
  co_await reader.drop_rest();
  if (reader.error() == http::error::body_limit) {
    HttpResponse refused = options.too_large();
    impl->add_cors(refused, origin);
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
    // Known before any await, so that eviction never takes a request that proves the token for an
    // unproven one.
    const bool trusted = options.trusted_head && options.trusted_head(head);
    impl->conns[id].busy = true;
    impl->conns[id].trusted = trusted;
    // The screens and the gate see the head alone: a refused request's body is never read.
    std::optional<HttpResponse> early = impl->refuse_head(head);
    if (!early && options.screen_head_async && !impl->open_preflight_of(head)) {
      try {
        early = co_await options.screen_head_async(head);
      } catch (const boost::system::system_error&) {
        // Cancelled by abort().
      }
      if (impl->aborted) break;
      if (early) impl->add_cors(*early, impl->accepted_origin(head.headers).value_or(""));
    }
    if (!early && too_large) {
      early = options.too_large();
      impl->add_cors(*early, impl->accepted_origin(head.headers).value_or(""));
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
    if (impl->streams_body(head)) {
      if (!co_await serve_streamed(impl, stream, buffer, parser, std::move(head),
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
      impl->add_cors(refused, impl->accepted_origin(head.headers).value_or(""));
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
      response = co_await impl->answer(to_request(std::move(head), parser.release()));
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
    asio::co_spawn(impl->strand, serve_connection(impl, std::move(socket), id),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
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
  asio::post(impl_->strand, [impl] { impl->begin_stop(false); });
}

asio::awaitable<void> HttpServer::stop_listening() {
  std::shared_ptr<Impl> impl(shared_from_this(), impl_.get());
  co_await base::await_on(impl_->strand, http_server_detail::begin_graceful_stop(impl));
}

void HttpServer::abort() {
  std::shared_ptr<Impl> impl(shared_from_this(), impl_.get());
  asio::post(impl_->strand, [impl] { impl->begin_stop(true); });
}

}  // namespace net
