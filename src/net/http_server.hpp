// A small HTTP/1.1 server for loopback services: keep-alive, routes on exact paths (404 for an
// unknown path, 405 for another method on a known one), an optional permissive cross-origin
// layer, a limit on request bodies, streamed (chunked) answers, a graceful stop and a hard abort.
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
#include <string>
#include <vector>

#include "base/result.hpp"
#include "net/http_types.hpp"
#include "net/socket_address.hpp"

namespace net {

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest request)>;

// Method and exact path to handler. A path ending in '*' matches every path that begins
// with what comes before the '*' (a service that files resources under their names).
class Router {
 public:
  void add(std::string method, std::string path, HttpHandler handler);

  struct Route {
    std::string method;
    std::string path;
    HttpHandler handler;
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
  // Any origin, method and request header; every response header exposed; no credentials;
  // preflights answered 200 by the layer itself.
  bool permissive_cors = false;
  // A connection that sends nothing (or no whole request head) for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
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
  // Hard: every connection closes now; requests in progress get no answer.
  void abort();

  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
