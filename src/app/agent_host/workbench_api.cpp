// The three API routes that reach the agent application through its request bridge and event bus:
// /api, /api/stream and /api/subscribe, with their event streams.
#include <boost/asio/co_spawn.hpp>

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/agent_host/workbench_gate.hpp"
#include "app/agent_host/workbench_routes.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"

namespace app::agent_host {

namespace asio = boost::asio;

namespace workbench_api_detail {

// The decoder's message for a body that is not UTF-8: where the first bad sequence starts.
std::optional<std::string> utf8_failure(std::string_view body) {
  if (base::is_valid_utf8(body)) return std::nullopt;
  for (std::size_t at = 0; at < body.size();) {
    const auto [code, length] = base::utf8_detail::decode_at(body, at);
    if (length == 0) return "invalid utf-8 sequence from index " + std::to_string(at);
    at += length;
  }
  return std::nullopt;
}

// What the body reader answers, then the request gate of the API routes.
std::optional<net::HttpResponse> refuse_api_request(const WorkbenchServerState& state,
                                                    const net::HttpRequest& request) {
  if (auto bad = utf8_failure(request.body)) {
    return net::HttpResponse::text(400, "Request body didn't contain valid UTF-8: " + *bad);
  }
  if (!is_local_host(request.headers) || !check_workbench_token(state.token, request.headers, state.port)) {
    return net::HttpResponse::empty(403);
  }
  return std::nullopt;
}

std::string sse_event(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  out.append("data: ").append(data).append("\n\n");
  return out;
}

constexpr std::string_view kKeepAliveComment = ":\n\n";

std::string event_text(base::Json value) { return sse_event(base::write_json_value(value)); }
std::string event_text(std::string event) { return event; }

// The receiving end of an event stream and its silence limit.
template <class T>
struct EventFeed {
  base::QueueReceiver<T> receiver;
  std::chrono::steady_clock::duration keep_alive;
};

// The next piece of the body: an event, the keep-alive comment after a silence, or nothing once the
// channel is closed and empty.
template <class T>
asio::awaitable<std::optional<std::string>> next_event(std::shared_ptr<EventFeed<T>> feed) {
  base::Status waited = co_await base::with_timeout(feed->receiver.ready(), feed->keep_alive);
  if (!waited) {
    if (waited.error().kind == base::ErrorKind::Timeout) co_return std::string(kKeepAliveComment);
    co_return std::nullopt;
  }
  std::optional<T> item = feed->receiver.try_next();
  if (!item) co_return std::nullopt;
  co_return event_text(std::move(*item));
}

template <class T>
net::HttpResponse event_stream(base::QueueReceiver<T> receiver,
                               std::chrono::steady_clock::duration keep_alive) {
  auto feed = std::make_shared<EventFeed<T>>(EventFeed<T>{std::move(receiver), keep_alive});
  net::HttpResponse response;
  response.status = 200;
  response.headers.set("content-type", "text/event-stream");
  response.headers.set("cache-control", "no-cache");
  response.pieces = [feed] { return next_event(feed); };
  return response;
}

}  // namespace workbench_api_detail

asio::awaitable<net::HttpResponse> handle_api_post(StatePtr state, net::HttpRequest request) {
  namespace d = workbench_api_detail;
  if (auto refused = d::refuse_api_request(*state, request)) co_return std::move(*refused);
  base::Result<std::string> reply = co_await state->app->dispatch(std::move(request.body));
  if (!reply) {
    base::Json failure = base::Json::object();
    failure["ok"] = false;
    failure["error"] = "task failed: " + reply.error().message;
    co_return net::HttpResponse::json(200, base::write_json_value(failure));
  }
  co_return net::HttpResponse::json(200, std::move(*reply));
}

asio::awaitable<net::HttpResponse> handle_api_stream(StatePtr state, net::HttpRequest request) {
  namespace d = workbench_api_detail;
  if (auto refused = d::refuse_api_request(*state, request)) co_return std::move(*refused);
  auto [sender, receiver] = base::make_queue<base::Json>(state->executor);
  auto parsed = local_store::parse_req_text(request.body);
  state->app->start_stream_send(std::move(parsed), std::move(sender));
  co_return d::event_stream(std::move(receiver), state->keep_alive);
}

asio::awaitable<net::HttpResponse> handle_api_subscribe(StatePtr state, net::HttpRequest request) {
  namespace d = workbench_api_detail;
  if (!is_local_host(request.headers) || !check_workbench_token(state->token, request.headers, state->port)) {
    co_return net::HttpResponse::empty(403);
  }
  agent::app::BusReceiver bus = state->app->subscribe();
  auto [sender, receiver] = base::make_queue<std::string>(state->executor);
  // The forwarder waits on the bus, so it runs where the bus wakes its receivers (the agent
  // runtime); it hands each event over to this connection's queue, which any thread may push to.
  const asio::any_io_executor bus_executor = bus.executor();
  base::spawn_detached(bus_executor, "bus forward",
                       forward_bus_to_subscriber(std::move(bus), std::move(sender)));
  co_return d::event_stream(std::move(receiver), state->keep_alive);
}

namespace {
constexpr std::string_view kSubscribeResync = R"({"kind":"session_resync"})";
}  // namespace

asio::awaitable<void> forward_bus_to_subscriber(agent::app::BusReceiver receiver,
                                                base::QueueSender<std::string> events) {
  for (;;) {
    auto item = co_await receiver.receive();
    if (!item) break;  // the bus closed
    const auto* message = std::get_if<agent::app::BusEvent>(&*item);
    if (message == nullptr) {
      // Lag: the page is told that events were lost, as the window's forwarder tells it, and
      // reloads what it shows; the stream goes on with what the bus still holds.
      if (events.push(workbench_api_detail::sse_event(kSubscribeResync)) == base::PushOutcome::ReceiverGone)
        break;
      continue;
    }
    std::string text;
    text.reserve(128);
    agent::app::serialize_bus_event(text, *message);
    if (events.push(workbench_api_detail::sse_event(text)) == base::PushOutcome::ReceiverGone) break;
  }
}

}  // namespace app::agent_host
