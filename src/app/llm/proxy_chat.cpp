/*
 * Turns an OpenAI-style chat request into one model call over the mesh and shapes the answer for
 * the client. The handler checks the local token, counts the request as in flight, copies the
 * shared settings, rewrites the body and makes the call on the mesh runtime. The provider is asked
 * for a whole completion even when the client wants a stream; the event stream is then made from
 * the finished text. Past the token check, the handler's answers go through record_proxy_outcome,
 * which balances the in-flight count and logs the request.
 */
#include "app/llm/proxy_chat.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/connection/connection_state.hpp"
#include "app/llm/chat_stream.hpp"
#include "app/llm/proxy_gate.hpp"
#include "app/state/app_state.hpp"

#include "base/async.hpp"
#include "base/clock.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "mesh_client/call_error.hpp"
#include "mesh_client/model_infer.hpp"

namespace app::llm {

namespace asio = boost::asio;

namespace proxy_chat_detail {

// The request's "stream" member as the client sent it.
bool asks_for_stream(const base::Json& body) {
  // Only a JSON true counts; "true" as a string, 1, or a missing member means no stream.
  if (!body.is_object()) return false;
  const auto it = body.find("stream");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Builds one streaming chunk with a single choice. id, created and model are the same in both
// chunks of an answer, so that clients see them as one completion.
base::Json chunk(const base::Json& id, const base::Json& created, const base::Json& model, base::Json delta,
                 base::Json finish_reason) {
  base::Json choice = base::Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finish_reason);
  base::Json out = base::Json::object();
  out["id"] = id;
  out["object"] = "chat.completion.chunk";
  out["created"] = created;
  out["model"] = model;
  out["choices"] = base::Json::array({std::move(choice)});
  return out;
}

// Records a failed request and answers its error body.
struct Failure {
  // Not owning: the handler's shared_ptr keeps the route state alive for as long as this object is
  // used.
  const ProxyRouteState* routes;
  std::chrono::steady_clock::time_point start;
  std::uint64_t bytes_in;

  asio::awaitable<net::HttpResponse> operator()(std::uint16_t status, std::string message,
                                                const char* type) const {
    // The message is copied into the log, as the answer below still needs it. Zero bytes out are
    // recorded, so the error body is not counted.
    co_await record_proxy_outcome(*routes, start, bytes_in, 0, status, false, message);
    co_return error_response(status, message, type);
  }
};

// The model call with everything it uses its own, so that it can run on another executor.
asio::awaitable<mesh_client::CallResult<mesh::CommandResult>> infer_owning(
    std::shared_ptr<mesh_client::MeshClient> client, crypto::PublicKey provider, base::Bytes body,
    std::optional<mesh::Grant> grant, std::chrono::seconds timeout) {
  // The arguments are taken by value and live in this coroutine's frame, so the reference to
  // *client holds until the call has ended, whichever thread runs it.
  co_return co_await mesh_client::rpc_model_infer(*client, provider, std::move(body), std::move(grant),
                                                  timeout);
}

// The model call on the runtime that carries the mesh connection, in one hop there and one back
// rather than one for each step of the call; a failure comes back as a value.
asio::awaitable<mesh_client::CallResult<mesh::CommandResult>> infer_on_runtime(
    const ProxyRouteState& routes, std::shared_ptr<mesh_client::MeshClient> client, std::string forwarded,
    std::optional<mesh::Grant> grant, std::chrono::seconds timeout) {
  auto op = infer_owning(std::move(client), routes.provider_key,
                         base::Bytes(forwarded.begin(), forwarded.end()), std::move(grant), timeout);
  // Without a separate mesh executor the call simply runs on the current one.
  if (!routes.mesh_executor) co_return co_await std::move(op);
  std::optional<mesh_client::CallResult<mesh::CommandResult>> answer;
  try {
    answer.emplace(co_await base::await_on(routes.mesh_executor, std::move(op)));
  } catch (...) {
    // Answered below as a failed call, as any failure of the hop is.
  }
  // Still empty only when the hop threw; a call that failed in the ordinary way has already put
  // its error in answer.
  if (!answer) co_return mesh_client::call_failed("model call failed");
  co_return std::move(*answer);
}

}  // namespace proxy_chat_detail

// The error shape OpenAI clients read: {"error":{"message":…,"type":…}}.
net::HttpResponse error_response(unsigned status, std::string_view message, std::string_view type) {
  base::Json inner = base::Json::object();
  inner["message"] = message;
  inner["type"] = type;
  base::Json body = base::Json::object();
  body["error"] = std::move(inner);
  return net::HttpResponse::json(status, base::write_json_value(body));
}

// Makes a finished completion look like a stream of two chunks and the end mark. A completion
// whose message content is "hi" gives a chunk with role "assistant" and content "hi", then one
// with an empty delta and finish_reason "stop", then [DONE].
std::string completion_as_event_stream(std::string_view completion, std::string_view fallback_model) {
  namespace d = proxy_chat_detail;
  base::Json answer;
  base::JsonReader reader(completion);
  // finish() also rejects text after the value; in both cases answer becomes null and the defaults
  // below stand.
  if (!reader.read_value(answer) || !reader.finish()) answer = nullptr;
  base::Json id = "chatcmpl-proxy";
  // Milliseconds to whole seconds: 1700000000123 becomes 1700000000.
  base::Json created = static_cast<std::uint64_t>(base::now_unix_millis() / 1000);
  base::Json model = std::string(fallback_model);
  // A completion that is not a JSON object is passed on whole as the message text, so the client
  // still sees what came back.
  base::Json content = std::string(completion);
  base::Json usage;
  if (answer.is_object()) {
    if (auto it = answer.find("id"); it != answer.end() && it->is_string()) id = *it;
    if (auto it = answer.find("created"); it != answer.end() && it->is_number_integer()) created = *it;
    if (auto it = answer.find("model"); it != answer.end() && it->is_string()) model = *it;
    if (auto it = answer.find("usage"); it != answer.end() && it->is_object()) usage = *it;
    // From here on the text comes only from the first choice's message; when that is missing or
    // its content is not a string, the content stays empty.
    content = "";
    const auto choices = answer.find("choices");
    if (choices != answer.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const auto& first = (*choices)[0];
      const auto message = first.find("message");
      if (message != first.end() && message->is_object()) {
        const auto text = message->find("content");
        if (text != message->end() && text->is_string()) content = *text;
      }
    }
  }
  base::Json role_delta = base::Json::object();
  role_delta["role"] = "assistant";
  role_delta["content"] = content;
  base::Json last = d::chunk(id, created, model, base::Json::object(), "stop");
  // Usage goes on the closing chunk only, and only when the completion held a usage object.
  if (!usage.is_null()) last["usage"] = usage;
  std::string out;
  out += "data: " + base::write_json_value(d::chunk(id, created, model, std::move(role_delta), nullptr)) +
         "\n\n";
  out += "data: " + base::write_json_value(last) + "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// Closes the account of one request. The caller must have raised in_flight and counted the request
// and its bytes in beforehand; this adds the rest.
asio::awaitable<void> record_proxy_outcome(const ProxyRouteState& routes,
                                           std::chrono::steady_clock::time_point start,
                                           std::uint64_t bytes_in, std::uint64_t bytes_out,
                                           std::uint16_t status, bool ok, std::string error) {
  // Measured before waiting for the lock, so contention on the statistics is not counted as
  // latency.
  const std::uint64_t latency = elapsed_ms(start);
  auto stats = co_await routes.stats->lock();
  // The test keeps the unsigned counter from wrapping below zero.
  if (stats->in_flight > 0) --stats->in_flight;
  stats->last_latency_ms = latency;
  stats->total_latency_ms = state::saturating_add(stats->total_latency_ms, latency);
  stats->bytes_out = state::saturating_add(stats->bytes_out, bytes_out);
  const std::uint64_t now = state::now_ms();
  if (ok) {
    stats->success = state::saturating_add(stats->success, 1);
    stats->last_ok_at_ms = now;
  } else {
    stats->errors = state::saturating_add(stats->errors, 1);
    // A copy, because the log entry below takes the string itself by move.
    stats->last_error = error;
    stats->last_error_at_ms = now;
  }
  state::push_capped_80(*stats,
                        {now, kLoggedChatPath, ok, status, latency, bytes_in, bytes_out, std::move(error)});
}

// Owns the route state and the request by value, so both outlive every suspension.
asio::awaitable<net::HttpResponse> proxy_chat_completions(std::shared_ptr<const ProxyRouteState> routes,
                                                          net::HttpRequest request) {
  namespace d = proxy_chat_detail;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t bytes_in = request.body.size();
  // A refusal is counted on its own and returns before in_flight is raised; sending it through
  // record_proxy_outcome would lower a count it never raised.
  if (!check_local_token(*routes, request.headers)) {
    co_await count_token_refusal(*routes, kLoggedChatPath, bytes_in);
    co_return error_response(401, kInvalidLocalToken, "auth_error");
  }
  {
    auto stats = co_await routes->stats->lock();
    if (stats->in_flight < UINT32_MAX) ++stats->in_flight;
    stats->requests = state::saturating_add(stats->requests, 1);
    stats->bytes_in = state::saturating_add(stats->bytes_in, bytes_in);
  }
  std::string model;
  std::chrono::seconds timeout{kMinProxyTimeoutSecs};
  std::optional<mesh::Grant> grant;
  {
    // The settings are copied under the lock and the lock released, so a slow model call does not
    // block a change of settings and is not affected by one.
    auto config = co_await routes->config->lock();
    model = config->model;
    timeout = config->timeout;
    grant = config->grant;
  }
  const d::Failure fail{routes.get(), start, bytes_in};

  base::Json body;
  base::JsonReader reader(request.body);
  if (!reader.read_value(body) || !reader.finish()) {
    co_return co_await fail(400, "bad json: " + reader.error().display(), "invalid_request");
  }
  // An object or a bare null is accepted; null is treated below as an empty object.
  if (!body.is_object() && !body.is_null()) {
    co_return co_await fail(400, "bad json: expected a JSON object", "invalid_request");
  }
  // Must be read before "stream" is overwritten below, or the client's wish would be lost.
  const bool wants_stream = d::asks_for_stream(body);
  if (body.is_null()) body = base::Json::object();
  const auto given = body.find("model");
  // Evaluated now, since adding a member below may invalidate the iterator. A model named by the
  // client wins; the configured one fills in when it is missing, empty or not a string.
  const bool has_model =
      given != body.end() && given->is_string() && !given->get_ref<const std::string&>().empty();
  if (!has_model && !model.empty()) body["model"] = model;
  // The mesh call returns one complete answer, so the provider must not be asked for a stream.
  body["stream"] = false;
  std::string forwarded;
  try {
    // The writer may throw, for example on text that is not valid UTF-8; the client's body is then
    // forwarded as it came.
    forwarded = base::write_json_value(body);
  } catch (const std::exception&) {
    forwarded = request.body;
  }

  // The route holds only a weak reference, so an open proxy does not keep the application's
  // connection state alive; a failed lock means that state has gone.
  auto connection = routes->connection.lock();
  if (!connection) co_return co_await fail(503, "app state gone", "internal");
  auto client = co_await connection::require_connection(*connection);
  // Dropped before the long call so that a pending answer does not hold the connection state; the
  // client is kept by its own shared_ptr.
  connection.reset();
  if (!client) co_return co_await fail(503, "未连接节点: " + client.error().message, "not_connected");

  auto answer = co_await d::infer_on_runtime(*routes, std::move(*client), std::move(forwarded),
                                             std::move(grant), timeout);
  if (!answer) {
    // A provider that serves no model now is named in the callers' words, the node's text after it.
    co_return co_await fail(
        502, "p2p infer failed: " + peer_failure_words(mesh_client::fmt_call_error(answer.error())),
        "p2p_upstream_error");
  }
  // The call itself went through, but the provider answered with an error; this too is reported as
  // 502.
  if (!answer->ok())
    co_return co_await fail(502, "p2p infer failed: " + answer->error(), "p2p_upstream_error");

  std::string result = answer->has_result() ? answer->result().value() : std::string();
  net::HttpResponse response;
  if (wants_stream) {
    // Looked up again because body may have gained a member. The name is used only when the
    // completion carries no model of its own.
    const auto used_model = body.find("model");
    response = net::HttpResponse::text(
        200,
        completion_as_event_stream(result, used_model != body.end() && used_model->is_string()
                                               ? used_model->get<std::string>()
                                               : model),
        "text/event-stream");
    response.headers.set("cache-control", "no-cache");
  } else {
    response = net::HttpResponse::json(200, std::move(result));
  }
  response.headers.set("x-vx-provider", routes->provider_id);
  // Counts the bytes of the body actually sent, so a streamed answer is measured after its
  // conversion to events.
  co_await record_proxy_outcome(*routes, start, bytes_in, response.body.size(), 200, true, "");
  co_return response;
}

}  // namespace app::llm
