/*
 * Puts the workbench's HTTP server together from a route table, a gate on each request's head, the
 * server options and the binding. One shared state object is captured by the route handlers and
 * the head callbacks, so it lives as long as the server keeps either. The gate decides from the
 * head alone, and a route's handler runs only for a request that passed it. bind_workbench_server
 * has to finish before serve_workbench starts, because the gate compares requests with the port
 * that binding writes into the state.
 */
#include "app/agent_host/workbench_server.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "app/agent_host/workbench_gate.hpp"
#include "app/agent_host/workbench_routes.hpp"
#include "base/log.hpp"

namespace app::agent_host {

namespace workbench_server_detail {

constexpr base::Logger kLog{"quorvel_app_lib::agent_host"};

using Handler = boost::asio::awaitable<net::HttpResponse> (*)(StatePtr, net::HttpRequest);

// The paths of the routes that reach the agent application.
constexpr std::string_view kApiPaths[] = {"/api", "/api/stream", "/api/subscribe", "/api/attachment",
                                          "/api/att/upload"};

// The route with the state. The gate on the request's head has passed it already.
net::HttpHandler route(const StatePtr& state, Handler handler) {
  // Each call hands the coroutine its own copy of the shared pointer, so a handler suspended in an
  // event stream keeps the state alive by itself.
  return [state, handler](net::HttpRequest request) { return handler(state, std::move(request)); };
}

}  // namespace workbench_server_detail

net::Router build_workbench_router(std::shared_ptr<const WorkbenchServerState> state) {
  using workbench_server_detail::route;
  net::Router router;
  router.add("GET", "/", route(state, &handle_workbench_index));
  router.add("GET", "/index.html", route(state, &handle_workbench_index));
  for (const char* prefix : {"/css/*", "/js/*", "/vendor/*", "/embed/*"}) {
    router.add("GET", prefix, route(state, &handle_workbench_asset));
  }
  router.add("GET", "/zel.png", route(state, &handle_workbench_asset));
  using workbench_server_detail::kApiPaths;
  // The indexes depend on the order of kApiPaths, so reordering that array would attach handlers
  // to other paths. The gate searches the same array, which is why a path added there gets the
  // token check as well.
  router.add("POST", std::string(kApiPaths[0]), route(state, &handle_api_post));
  router.add("POST", std::string(kApiPaths[1]), route(state, &handle_api_stream));
  router.add("GET", std::string(kApiPaths[2]), route(state, &handle_api_subscribe));
  router.add("GET", std::string(kApiPaths[3]), route(state, &handle_attachment_download));
  router.add_streamed("POST", std::string(kApiPaths[4]), route(state, &handle_attachment_upload));
  return router;
}

std::optional<net::HttpResponse> refuse_workbench_head(const WorkbenchServerState& state,
                                                       const net::HttpRequest& head) {
  // Without a token this test covers every path, the page and its assets included, not just the
  // API.
  if (state.token.empty() && !origin_allowed_without_token(head.headers, state.port)) {
    return net::HttpResponse::empty(403);
  }
  const auto& api = workbench_server_detail::kApiPaths;
  // The match is on the whole path: "/api/stream" needs a local Host and the token, while
  // "/css/a.css" passes here and leaves the Host check to its route.
  if (std::ranges::find(api, head.path) != std::end(api) &&
      (!is_local_host(head.headers) || !check_workbench_token(state.token, head.headers, state.port))) {
    return net::HttpResponse::empty(403);
  }
  // Only the POST routes read a body. The GET routes (HEAD too) take none; a body with a method or
  // on a path no route takes is answered by the server on its head itself.
  if ((head.method == "GET" || head.method == "HEAD") && net::announces_body(head.headers))
    return net::HttpResponse::empty(413);
  return std::nullopt;
}

bool proves_workbench_token(const WorkbenchServerState& state, const net::HttpRequest& head) {
  // With no token configured nothing can be proved, so every body then stays under the untrusted
  // deadline and rate.
  return !state.token.empty() && is_local_host(head.headers) &&
         check_workbench_token(state.token, head.headers, state.port);
}

net::HttpServerOptions workbench_server_options(std::shared_ptr<const WorkbenchServerState> state) {
  net::HttpServerOptions options;
  options.max_connections = state->max_connections;
  options.write_timeout = state->write_timeout;
  // The state is read when a request arrives, not when the options are built, so the port recorded
  // after binding is the one compared.
  options.screen_head = [state](const net::HttpRequest& head) { return refuse_workbench_head(*state, head); };
  options.trusted_head = [state](const net::HttpRequest& head) {
    return proves_workbench_token(*state, head);
  };
  options.untrusted_body_timeout = state->untrusted_body_timeout;
  // At exactly this rate the default 15 seconds carry 15 * 65536 = 983040 bytes, so a larger body
  // without the token must arrive faster.
  options.untrusted_body_rate = kUntrustedBodyRate;
  options.open_cors = true;
  options.head_through_get = true;
  options.body_limit = kWorkbenchBodyLimit;
  options.too_large = [] {
    return net::HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
  };
  return options;
}

base::Result<std::shared_ptr<net::HttpServer>> bind_workbench_server(boost::asio::any_io_executor executor,
                                                                     WorkbenchServerState state,
                                                                     std::uint16_t port) {
  // The routes and options get this object as const; this pointer is the one through which the
  // port can still be written.
  auto shared = std::make_shared<WorkbenchServerState>(std::move(state));
  if (!shared->executor) shared->executor = executor;
  auto server = net::HttpServer::bind(executor, net::SocketAddress{"127.0.0.1", port},
                                      build_workbench_router(shared), workbench_server_options(shared));
  if (!server) return base::fail(std::move(server.error()));
  // Nothing has been served yet: the routes see the port from their first request on.
  shared->port = (*server)->address().port;
  return server;
}

boost::asio::awaitable<void> serve_workbench(std::shared_ptr<net::HttpServer> server) {
  // A failure ends in the log: whoever awaits this coroutine cannot tell it from an ordinary stop.
  auto served = co_await server->serve();
  if (!served) workbench_server_detail::kLog.warn("zel workbench http exited: " + served.error().message);
}

}  // namespace app::agent_host
