// A small HTTP/1.1 server for loopback services: keep-alive, routes on exact paths (404 for an
// unknown path, 405 for another method on a known one), optional Host and cross-origin screens or
// a permissive cross-origin layer, HEAD answered through the GET routes when asked,
// a screen of each request's head before its body is read, a limit on request bodies and on open
// connections (with room kept for requests that prove their caller), deadlines on bodies that do
// not, a time-out on writes, streamed (chunked) answers, a graceful stop and a hard abort.
//
// Threads. Everything of one server runs on its own strand of the given executor; stop() and
// abort() may be called from any thread. Routes run as coroutines on that strand and may await
// anything; requests on different connections are served concurrently.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http_types.hpp"
#include "net/socket_address.hpp"

namespace net {

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest request)>;

// Method and exact path to handler. A path ending in '*' matches every path that begins
// with what comes before the '*' (a service that files resources under their names); the
// method "*" takes every method. Routes are tried in the order they were added.
class Router {
 public:
  void add(std::string method, std::string path, HttpHandler handler);
  // A route whose handler reads the body itself, piece by piece as it arrives
  // (HttpRequest::body_pieces), instead of being handed it whole: a large body is never held in
  // memory. Whatever the handler leaves unread is read and dropped before its answer goes out;
  // the body limit and deadlines hold as for any route.
  void add_streamed(std::string method, std::string path, HttpHandler handler);

  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
    bool streamed_body = false;
  };
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

inline constexpr std::size_t kDefaultBodyLimit = std::size_t{4} << 20;

struct HttpServerOptions {
  // Larger request bodies are answered by too_large() and the connection is closed.
  std::size_t body_limit = kDefaultBodyLimit;
  std::function<HttpResponse()> too_large = [] { return HttpResponse::text(413, "request body too large"); };
  // When set, a request whose Host header it refuses (or that has none) is answered 403 before any
  // route runs: a page whose own name was made to point at this address reaches nothing.
  std::function<bool(std::string_view host)> host_allowed;
  // The cross-origin layer, when set. Requests without an Origin header pass untouched. A request
  // whose Origin it accepts is served, and its answer names that origin (never "*"), exposes every
  // response header and allows no credentials; its preflight is answered 200 by the layer with the
  // path's methods and the request headers asked for. Any other Origin is answered 403 before any
  // route runs.
  std::function<bool(std::string_view origin)> origin_allowed;
  // The permissive cross-origin layer, in place of origin_allowed: every answer allows any origin
  // ("*"), exposes every response header and names Origin and the two request headers in Vary; a
  // preflight (OPTIONS with Access-Control-Request-Method) is answered 200 by the layer itself,
  // before the Host screen, with "*" for origin, methods and headers. Credentials are never allowed.
  bool open_cors = false;
  // HEAD on a path with a GET route runs that route; the answer goes out without its body (a
  // streamed body is not read at all).
  bool head_through_get = false;
  // When set, sees every request's head (method, target, path, headers; no body) as soon as it has
  // arrived, before "100 Continue" and before the body is read, after the Host and Origin screens
  // and apart from a preflight the permissive layer answers. An answer it returns goes out at once
  // with the cross-origin headers, the body is left unread and the connection closes: a request
  // its gate refuses costs no more than its head.
  std::function<std::optional<HttpResponse>(const HttpRequest& head)> screen_head;
  // Like screen_head, for a screen that must wait for something of its service's (a lock under
  // which it counts what it refuses); awaited once the other screens have let the head pass.
  // The head it is given lives until it has answered.
  std::function<boost::asio::awaitable<std::optional<HttpResponse>>(const HttpRequest& head)>
      screen_head_async;
  // When set, tells whether a request's head proves its caller (carries the service's token).
  // A connection whose request in progress proves it is never closed to make room; the body of a
  // request that does not is read under the untrusted deadline and rate below.
  std::function<bool(const HttpRequest& head)> trusted_head;
  // Unproven bodies (trusted_head set and answering false): the whole body must arrive within
  // this time (zero: the idle time-out alone) and, after the first second, at no less than this
  // many bytes per second on average (zero: any rate). A slower body closes the connection.
  std::chrono::steady_clock::duration untrusted_body_timeout{};
  std::size_t untrusted_body_rate = 0;
  // A connection that sends nothing (or no whole request head) for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // A connection whose peer takes longer than this to take one write of the answer (its head, its
  // body, or one piece of a streamed body) is closed (zero: writes wait as long as the peer does).
  std::chrono::steady_clock::duration write_timeout{};
  // At most this many connections at once (0: no limit). A connection past the limit takes the
  // place of the oldest one that has no request in progress or whose request does not prove its
  // caller (see trusted_head); when every one holds a proven request in progress it is let in
  // over the limit, so that neither silent nor trickling connections lock the caller out.
  //
  // A request whose head announces a body, on a path and method no route takes, is answered
  // 404 or 405 on its head, its body unread.
  std::size_t max_connections = 0;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Binds a listener on `address` (port 0: a free one); the system's error text on failure.
  static base::Result<std::shared_ptr<HttpServer>> bind(boost::asio::any_io_executor executor,
                                                        const SocketAddress& address, Router router,
                                                        HttpServerOptions options = {});
  ~HttpServer();

  // The bound address, with the port the system chose.
  const SocketAddress& address() const;

  // Accepts and serves until stop() or abort(); after stop() it returns once the requests in
  // progress have been answered. Call once.
  boost::asio::awaitable<base::Status> serve();

  // Graceful: no new connections; idle connections close; requests in progress finish.
  void stop();
  // stop(), resuming once it has taken hold: the listener is closed and its address free again.
  boost::asio::awaitable<void> stop_listening();
  // Hard: every connection closes now; requests in progress get no answer.
  void abort();

  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
