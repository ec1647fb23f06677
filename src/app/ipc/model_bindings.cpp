/*
 * Supplies bodies for the model commands and registers them with the dispatcher. A probe checks
 * that the vault is unlocked, copies its target out of the proxy registry, obtains the live
 * connection, then makes one timed inference call and turns the outcome into JSON. The
 * served-model bodies are thin adapters: they take arguments out of the invoke, call the llm
 * functions and shape results as JSON or null. Registered closures keep a pointer or reference to
 * the application state, so that state must outlive the dispatcher.
 */
#include "app/ipc/model_bindings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/background.hpp"
#include "mesh_client/call_error.hpp"
#include "mesh_client/model_infer.hpp"

#include <boost/asio/co_spawn.hpp>

#include "app/llm/gateway_supervisor.hpp"
#include "app/llm/model_delete.hpp"
#include "app/llm/model_grant.hpp"
#include "app/llm/model_queries.hpp"
#include "app/llm/model_upsert.hpp"

namespace app::ipc {
namespace model_bindings_detail {

// What the probe copies out of the registry, so that no lock is held across the call.
struct ProbeTarget {
  crypto::PublicKey provider{};
  std::string model;
  // Empty when the proxy's configuration has no grant; the probe is then sent without one and a
  // timeout gets the other hint.
  std::optional<mesh::Grant> grant;
};

// `key` is a reference, so the caller must keep the string alive until this coroutine has
// finished; llm_proxy_probe holds it in its own frame while awaiting.
boost::asio::awaitable<base::Result<ProbeTarget>> find_probe_target(state::AppState& state,
                                                                    const std::string& key) {
  auto proxies = co_await state.proxies->lock();
  const auto found = proxies->find(key);
  if (found == proxies->end()) co_return base::fail(state::kProxyNotRunningText);
  ProbeTarget target;
  target.provider = found->second.provider_key;
  auto config_cell = found->second.config;
  // The registry lock is still held while the configuration's lock is awaited. Code that needs
  // both must take them in this order, registry first, or the two can deadlock. Both are released
  // when the coroutine returns, before any network call.
  auto config = co_await config_cell->lock();
  target.model = config->model;
  target.grant = config->grant;
  co_return target;
}

// The smallest chat request: one "ping", one token, no streaming.
std::string probe_body(const std::string& model) {
  base::Json body;
  body["messages"] = base::Json::array({{{"role", "user"}, {"content", "ping"}}});
  body["max_tokens"] = 1;
  body["stream"] = false;
  // An empty model name is left out of the request altogether rather than sent as "".
  if (!model.empty()) body["model"] = model;
  // With `replace`, invalid UTF-8 in the model name becomes the replacement character; the default
  // handler would throw here.
  return body.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// Decides by the wording of the error, and case matters: "request timed out" and "Timeout" match,
// "timeout" does not. Changing the text of call errors can therefore silently drop the hint.
bool reads_as_timeout(const std::string& text) {
  return text.find("timed out") != std::string::npos || text.find("Timeout") != std::string::npos;
}

}  // namespace model_bindings_detail

boost::asio::awaitable<CommandResult> llm_proxy_probe(state::AppState& state, std::string provider_id,
                                                      std::chrono::steady_clock::duration timeout) {
  namespace d = model_bindings_detail;
  // Only whether the vault is unlocked matters here; the key itself is dropped at the end of this
  // statement. Checking first means a locked vault is reported even when the proxy is not running
  // either.
  if (auto key = state::unlocked_vault_key(state); !key) co_return std::unexpected(std::move(key.error()));
  const std::string key = state::proxy_key(provider_id);
  auto target = co_await d::find_probe_target(state, key);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Noted now because the grant is moved into the call below, while the hint is chosen after it.
  const bool has_grant = target->grant.has_value();
  auto client = co_await state::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));

  const std::string body = d::probe_body(target->model);
  // The clock starts once the connection is there, so the latency covers the inference call and
  // not the wait for a connection.
  const auto started = std::chrono::steady_clock::now();
  auto answer = co_await mesh_client::rpc_model_infer(
      **client, target->provider, base::Bytes(body.begin(), body.end()), std::move(target->grant), timeout);
  const auto latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());

  base::Json out;
  // Both a call that failed and a provider that answered with an error fall through to the "ok":
  // false object. For the dispatcher that is still a success: the page gets a value, not a command
  // failure.
  if (answer && answer->ok()) {
    out["ok"] = true;
    out["latencyMs"] = latency_ms;
    out["bytes"] = answer->has_result() ? answer->result().value().size() : std::size_t{0};
    co_return out;
  }
  std::string error = answer ? answer->error() : mesh_client::fmt_call_error(answer.error());
  if (d::reads_as_timeout(error)) error += has_grant ? kProbeHintWithGrant : kProbeHintWithoutGrant;
  out["ok"] = false;
  out["latencyMs"] = latency_ms;
  out["error"] = std::move(error);
  co_return out;
}

base::Status register_model_commands(Dispatcher& dispatcher, const ModelServices& services) {
  // The closure outlives `services`, so it keeps the state's address and a copy of the timeout,
  // not the reference to the struct.
  state::AppState* state = &services.state;
  const auto timeout = services.probe_timeout;
  return dispatcher.register_async("llm_proxy_probe", [state, timeout](CommandArgs args) {
    return llm_proxy_probe(*state, args.text("providerId"), timeout);
  });
}

// --- Served models.

namespace model_share_bindings_detail {

// Adapts a body that yields only a status to the dispatcher's result type: success becomes JSON
// null, a failure keeps its error.
boost::asio::awaitable<CommandResult> answer_null(boost::asio::awaitable<base::Status> body) {
  auto done = co_await std::move(body);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return base::Json(nullptr);
}

// Wraps a result that is already computed, for a command registered as asynchronous whose work is
// an ordinary call.
boost::asio::awaitable<CommandResult> answer_now(CommandResult result) { co_return result; }

}  // namespace model_share_bindings_detail

llm::ShareServices model_share_services(const CommandServices& services) {
  return llm::ShareServices{services.state, services.data_dir, services.emit};
}

base::Status register_model_share_commands(Dispatcher& dispatcher, const llm::ShareServices& services) {
  namespace d = model_share_bindings_detail;
  // Copied into each closure below, since those run long after the caller's `services` may be
  // gone.
  const llm::ShareServices s = services;
  const std::pair<const char*, SyncBody> sync_bodies[] = {
      {"llm_model_upsert",
       [s](const CommandArgs& args) -> CommandResult {
         auto share = llm::decode_model_share_value(args.json("share"));
         if (!share) {
           // A share that cannot be decoded is refused as invalid input before anything is stored;
           // the text names the argument and the command.
           return base::fail(argument_error_text("share", args.command(), share.error().display()),
                             base::ErrorKind::InvalidInput);
         }
         auto stored = llm::upsert_model_share(s, std::move(*share));
         if (!stored) return std::unexpected(std::move(stored.error()));
         return llm::model_share_to_json(*stored);
       }},
      {"llm_model_set_key",
       [s](const CommandArgs& args) -> CommandResult {
         auto done = llm::set_model_api_key(s, args.text("localId"), args.text("apiKey"));
         if (!done) return std::unexpected(std::move(done.error()));
         return base::Json(nullptr);
       }},
  };
  const std::pair<const char*, AsyncBody> async_bodies[] = {
      {"llm_model_online",
       [s](CommandArgs a) { return llm::supervise_gateway_process(s, a.text("localId")); }},
      {"llm_model_offline",
       [s](CommandArgs a) { return d::answer_null(llm::stop_gateway_process(s, a.text("localId"))); }},
      {"llm_model_delete",
       [s](CommandArgs a) { return d::answer_null(llm::delete_model(s, a.text("localId"))); }},
      {"llm_model_list", [s](CommandArgs) { return llm::llm_model_list(s); }},
      {"llm_model_runtime", [s](CommandArgs a) { return llm::llm_model_runtime(s, a.text("localId")); }},
      {"llm_model_issue_grant",
       [s](CommandArgs a) {
         // The grant is issued while this closure is being called, on the runtime thread, not when
         // the returned coroutine is awaited.
         return d::answer_now(
             llm::issue_model_grant(s, a.text("localId"), a.text("audience"), a.i64("days")));
       }},
  };
  // The first refusal ends registration and is returned; bodies registered before it stay
  // registered.
  for (const auto& [name, body] : sync_bodies) {
    if (auto done = dispatcher.register_sync(name, body); !done) return done;
  }
  for (const auto& [name, body] : async_bodies) {
    if (auto done = dispatcher.register_async(name, body); !done) return done;
  }
  return {};
}

std::function<void()> model_autostart_hook(const llm::ShareServices& services,
                                           boost::asio::any_io_executor runtime) {
  return [services, runtime] {
    // Only starts the task and returns, so whoever opened the vault does not wait for the
    // gateways.
    base::spawn_detached(runtime, "model gateway autostart", llm::autostart_model_gateways(services));
  };
}

}  // namespace app::ipc
