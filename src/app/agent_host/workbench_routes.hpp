// The handlers of the workbench server's routes. Each takes the server state and the request and
// answers one response; refusals of the request gate are a bare 403.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "app/agent_host/workbench_server.hpp"
#include "base/async_queue.hpp"

namespace app::agent_host {

using StatePtr = std::shared_ptr<const WorkbenchServerState>;

// POST /api: the body, unchanged, to the dispatcher; its reply unchanged as application/json, or
// {"ok":false,"error":"task failed: …"} when the worker failed.
boost::asio::awaitable<net::HttpResponse> handle_api_post(StatePtr state, net::HttpRequest request);
// POST /api/stream: the body parsed as Req, the send started detached, its values as server-sent
// events until its channel closes.
boost::asio::awaitable<net::HttpResponse> handle_api_stream(StatePtr state, net::HttpRequest request);
// GET /api/subscribe: every bus message from now on as one server-sent event.
boost::asio::awaitable<net::HttpResponse> handle_api_subscribe(StatePtr state, net::HttpRequest request);

// Moves bus messages into a subscriber's channel as finished events, lag skipped, until the bus
// closes or the subscriber is gone (noticed with the next message).
boost::asio::awaitable<void> forward_bus_to_subscriber(agent::app::BusReceiver receiver,
                                                       base::QueueSender<std::string> events);

// "/" and "/index.html": the index page; with the token's cookie when the address holds the token
// ("?t=<token>", how the application opens the page).
boost::asio::awaitable<net::HttpResponse> handle_workbench_index(StatePtr state, net::HttpRequest request);
// "/css/…", "/js/…", "/vendor/…", "/embed/…", "/zel.png": the file the path names, as received.
boost::asio::awaitable<net::HttpResponse> handle_workbench_asset(StatePtr state, net::HttpRequest request);
// One file of the UI directory; "index.html" gets the style and the bootstrap script its flags ask
// for, and with `with_cookie` the cookie "zelt=<token>", HttpOnly and SameSite=Strict.
net::HttpResponse serve_workbench_file(const WorkbenchServerState& state, std::string_view path,
                                       bool with_cookie);

// GET /api/attachment?session_id=…&path=…: a session's file; images in place, others as a download.
boost::asio::awaitable<net::HttpResponse> handle_attachment_download(StatePtr state,
                                                                     net::HttpRequest request);
// POST /api/att/upload?name=…: the body staged under its content name.
boost::asio::awaitable<net::HttpResponse> handle_attachment_upload(StatePtr state, net::HttpRequest request);

// The quoted file name of Content-Disposition: '"' and '\' escaped, control characters as "_",
// everything else raw.
std::string disposition_file_name(std::string_view name);

}  // namespace app::agent_host
