// The workbench's HTTP server on 127.0.0.1: the server state every handler reads, the twelve
// routes, the layers around them (the permissive cross-origin layer, HEAD through the GET routes,
// the 96 MiB body limit, the cap on connections, the time-out of writes) and binding. Serving and
// stopping are net::HttpServer's: serve() until stop(), which lets requests in progress and open
// event streams finish.
//
// Every route checks the Host header first (the request gate, workbench_gate.hpp); the API
// routes then check the token. With no token, requests from another web page's origin are refused
// before any route runs. Both refusals are made on the request's head, before its body is read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/agent_host/workbench_backend.hpp"
#include "base/result.hpp"
#include "net/http_server.hpp"

namespace app::agent_host {

// Request bodies of every route: 96 MiB.
inline constexpr std::size_t kWorkbenchBodyLimit = 100'663'296;
// An event stream that has written nothing for this long writes the comment ":\n\n".
inline constexpr std::chrono::seconds kEventStreamKeepAlive{15};
// Open connections at most; past it a new one takes the place of the oldest one that is idle or
// serves a request without the token.
inline constexpr std::size_t kMaxWorkbenchConnections = 256;
// A client that takes no part of an answer for this long (an event stream it never reads) is
// dropped.
inline constexpr std::chrono::seconds kWorkbenchWriteTimeout{30};

// A request body that does not prove the token must arrive whole within this time, and after
// its first second at this many bytes per second at least.
inline constexpr std::chrono::seconds kUntrustedBodyTimeout{15};
inline constexpr std::size_t kUntrustedBodyRate = 65536;

// Built once per start and only read afterwards.
struct WorkbenchServerState {
  std::string token;  // empty: no token required
  std::filesystem::path ui_dir;
  std::shared_ptr<WorkbenchBackend> app;
  bool shim = false;       // the index page gets the bootstrap script
  bool hide_rail = false;  // the index page gets the style that hides the activity bar
  // Where the subscription forwarders and the event channels live (the server's runtime).
  boost::asio::any_io_executor executor;
  // Where the attachment routes read and write their files (the blocking workers): a slow disk
  // then holds that one request, never the server's runtime and every other request on it.
  boost::asio::any_io_executor blocking;
  std::chrono::steady_clock::duration keep_alive = kEventStreamKeepAlive;
  std::size_t max_connections = kMaxWorkbenchConnections;  // 0: no cap
  std::chrono::steady_clock::duration write_timeout = kWorkbenchWriteTimeout;
  std::chrono::steady_clock::duration untrusted_body_timeout = kUntrustedBodyTimeout;
  std::uint16_t port = 0;  // the bound port, set by bind_workbench_server before serving
};

// The routes with the state attached to each.
net::Router build_workbench_router(std::shared_ptr<const WorkbenchServerState> state);

// The layers: permissive cross-origin answers, HEAD through GET, the body limit and its 413 text,
// the gate on each request's head, the state's cap on connections and time-out of writes.
net::HttpServerOptions workbench_server_options(std::shared_ptr<const WorkbenchServerState> state);

// The gate of a request's head: 403 for another page's origin on a server without a token, and
// for an API route's request without a local Host or without the token; 413 for a body on a
// route that reads none; nothing when it passes.
std::optional<net::HttpResponse> refuse_workbench_head(const WorkbenchServerState& state,
                                                       const net::HttpRequest& head);

// Whether the head proves the configured token (never when none is configured): such a request
// always finds room among the connections, and its body is read without the untrusted deadline.
bool proves_workbench_token(const WorkbenchServerState& state, const net::HttpRequest& head);

// Binds 127.0.0.1:`port` (0: the system chooses) and records the bound port in the state; the
// system's error text on failure.
base::Result<std::shared_ptr<net::HttpServer>> bind_workbench_server(boost::asio::any_io_executor executor,
                                                                     WorkbenchServerState state,
                                                                     std::uint16_t port);

// Serves until the server is stopped and its last connection has closed; an error that ends
// serving is logged as "zel workbench http exited: " and its text.
boost::asio::awaitable<void> serve_workbench(std::shared_ptr<net::HttpServer> server);

}  // namespace app::agent_host
