/*
 * Runs the proxy commands against a registry of running proxies, a map in the application state
 * keyed by provider. Apart from the start, which is handed on whole, a command passes the vault
 * gate, turns the provider id into the registry key and works on the entry while it holds the
 * registry's lock. Locks nest in one order: the registry first, then an entry's config, then its
 * stats; the list of stopped servers is also taken inside the registry's lock. Stopping moves an
 * entry out of the map and leaves a weak reference to its server, which the final shutdown uses to
 * wait for servers still draining.
 */
#include "app/llm/proxy_commands.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/connection/app_handle.hpp"
#include "app/connection/text_rules.hpp"
#include "app/state/entity_id.hpp"
#include "base/encoding.hpp"

namespace app::llm {

namespace asio = boost::asio;

namespace proxy_commands_detail {

// Copies an entry into a plain value, so that the caller can build its JSON after letting the
// registry go. The caller must hold the registry's lock, which keeps `entry` in place across the
// two awaits, and must not hold this entry's config or stats lock, since both are taken here.
asio::awaitable<ProxyDetail> detail_of(const state::ProxyEntry& entry) {
  ProxyDetail out;
  out.provider_id = entry.provider_id;
  out.listen = entry.listen;
  out.base_url = proxy_base_url(entry.listen);
  out.running = true;
  auto config = co_await entry.config->lock();
  out.display_name = config->display_name;
  out.local_token = config->local_token->get();
  out.model = config->model;
  out.timeout_secs = static_cast<std::uint64_t>(config->timeout.count());
  out.has_grant = config->grant.has_value();
  auto stats = co_await entry.stats->lock();
  const std::uint64_t now = state::now_ms();
  out.started_at_ms = stats->started_at_ms;
  // The clock can stand before the start time if it was set back; the unsigned difference would
  // then wrap, so the uptime reads 0. Otherwise whole seconds are kept: 2500 ms gives 2.
  out.uptime_secs = (now > stats->started_at_ms ? now - stats->started_at_ms : 0) / 1000;
  out.requests = stats->requests;
  out.success = stats->success;
  out.errors = stats->errors;
  out.auth_fails = stats->auth_fails;
  out.in_flight = stats->in_flight;
  out.last_latency_ms = stats->last_latency_ms;
  // The average covers finished requests only; those in flight or refused for their token are in
  // neither counter. With 3 successes, 1 error and 2000 ms in total it is 500, and before the
  // first finished request it is 0 instead of a division by zero.
  const std::uint64_t finished = state::saturating_add(stats->success, stats->errors);
  out.avg_latency_ms = finished == 0 ? 0 : stats->total_latency_ms / finished;
  out.bytes_in = stats->bytes_in;
  out.bytes_out = stats->bytes_out;
  out.last_error = stats->last_error;
  out.last_error_at_ms = stats->last_error_at_ms;
  out.last_ok_at_ms = stats->last_ok_at_ms;
  out.recent.assign(stats->recent.begin(), stats->recent.end());
  co_return out;
}

// Only the presence of the key matters here: it is dropped at once, and a locked vault's error
// becomes the command's answer.
base::Status vault_gate(const ProxyEnv& env) {
  if (auto key = state::unlocked_vault_key(env.state); !key) return base::fail(std::move(key.error()));
  return {};
}

// Keeps a stopped proxy's server in view until its task has ended; the ones that have are let go.
asio::awaitable<void> remember_stopped(state::StoppedProxies& stopped,
                                       const std::shared_ptr<state::ProxyServerControl>& server) {
  // The list holds weak pointers, so being on it does not prolong a server's life. Clearing out
  // expired ones at each addition keeps it from growing with every stop and restart.
  auto held = co_await stopped.lock();
  std::erase_if(*held, [](const std::weak_ptr<state::ProxyServerControl>& s) { return s.expired(); });
  held->push_back(server);
}

// Takes the proxy at `it` out of the registry `proxies` (held locked), stops its server and
// announces "stopped".
using Proxies = std::map<std::string, state::ProxyEntry>;
asio::awaitable<void> stop_entry(state::AppState& state, const EmitFn& emit, Proxies& proxies,
                                 Proxies::iterator it) {
  // The key is copied and the entry moved out before the erase, which destroys the map node both
  // live in; the server and the key are still needed afterwards.
  const std::string key = it->first;
  state::ProxyEntry entry = std::move(it->second);
  proxies.erase(it);
  if (entry.server) {
    co_await entry.server->stop();
    // Under the registry's lock, so that the application's end sees the server in one place or
    // the other.
    co_await remember_stopped(state.stopped_proxies, entry.server);
  }
  if (emit) emit(connection::kCoreEvent, proxy_event("stopped", key));
}

}  // namespace proxy_commands_detail

namespace d = proxy_commands_detail;

// Answers true when a grant was stored and false when blank text removed the saved one. The id is
// parsed and written back as hex, so the file name comes from the id's bytes and not from the text
// as it was typed.
asio::awaitable<ProxyAnswer> llm_grant_save(const ProxyEnv& env, std::string provider_id,
                                            std::string grant_b64) {
  if (auto gate = d::vault_gate(env); !gate) co_return base::fail(std::move(gate.error()));
  auto provider = state::parse_entity_id(provider_id);
  if (!provider) co_return base::fail(std::move(provider.error()));
  if (auto saved = save_grant(env.data_dir, base::hex_encode(*provider), grant_b64); !saved) {
    co_return base::fail(std::move(saved.error()));
  }
  co_return base::Json(!connection::trim_unicode(grant_b64).empty());
}

asio::awaitable<ProxyAnswer> llm_proxy_start(const ProxyEnv& env, ProxyStartArgs args) {
  auto status = co_await start_model_proxy(env, std::move(args));
  if (!status) co_return base::fail(std::move(status.error()));
  co_return proxy_status_json(*status);
}

// Stopping a proxy that is not running succeeds with null as well, so the command can be repeated.
// The registry stays locked until the server's stop has returned, and other commands on the
// registry wait for that.
asio::awaitable<ProxyAnswer> llm_proxy_stop(const ProxyEnv& env, std::string provider_id) {
  if (auto gate = d::vault_gate(env); !gate) co_return base::fail(std::move(gate.error()));
  const std::string key = state::proxy_key(provider_id);
  auto proxies = co_await env.state.proxies->lock();
  auto it = proxies->find(key);
  if (it != proxies->end()) co_await d::stop_entry(env.state, env.emit, *proxies, it);
  co_return base::Json(nullptr);
}

// Changes a running proxy in place; a field that was not given leaves its setting alone. Blank
// text differs by field: a blank token or display name is ignored, a blank model is stored as
// empty, and a blank grant clears the current one.
asio::awaitable<ProxyAnswer> llm_proxy_update(const ProxyEnv& env, ProxyUpdateArgs args) {
  if (auto gate = d::vault_gate(env); !gate) co_return base::fail(std::move(gate.error()));
  const std::string key = state::proxy_key(args.provider_id);
  auto proxies = co_await env.state.proxies->lock();
  auto it = proxies->find(key);
  if (it == proxies->end()) co_return base::fail(state::kProxyNotRunningText);
  {
    auto config = co_await it->second.config->lock();
    if (args.local_token) {
      std::string token(connection::trim_unicode(*args.local_token));
      // The value is set inside the object the pointer refers to and the pointer is not replaced,
      // so whoever else holds that object sees the new token.
      if (!token.empty()) config->local_token->set(std::move(token));
    }
    if (args.grant_b64) {
      auto grant = decode_grant_text(*args.grant_b64);
      if (!grant) co_return base::fail(std::move(grant.error()));
      config->grant = std::move(*grant);
    }
    if (args.timeout_secs) {
      // Capped before the conversion, because a huge unsigned count could turn into a negative
      // duration. The result is then raised to the minimum: a request for 0 gives env.min_timeout.
      config->timeout = std::max(std::chrono::seconds(std::min<std::uint64_t>(*args.timeout_secs, INT32_MAX)),
                                 env.min_timeout);
    }
    if (args.model) config->model = std::string(connection::trim_unicode(*args.model));
    if (args.display_name) {
      std::string name(connection::trim_unicode(*args.display_name));
      if (!name.empty()) config->display_name = std::move(name);
    }
  }
  // Taken after the config's lock has ended with its block, but still under the registry's lock,
  // which keeps `it` valid.
  const ProxyStatus status = co_await proxy_status_snapshot(it->second);
  base::Json event = proxy_event("updated", key);
  event["listen"] = status.listen;
  if (env.emit) env.emit(connection::kCoreEvent, event);
  co_return proxy_status_json(status);
}

// Beside the status, "grantSaved": whether a saved grant is there for the provider (the chat
// uses it, and a proxy takes it when it starts), which the page shows after a restart too.
asio::awaitable<ProxyAnswer> llm_proxy_status(const ProxyEnv& env, std::string provider_id) {
  if (auto gate = d::vault_gate(env); !gate) co_return base::fail(std::move(gate.error()));
  const std::string key = state::proxy_key(provider_id);
  std::optional<ProxyStatus> running;
  {
    auto proxies = co_await env.state.proxies->lock();
    if (auto it = proxies->find(key); it != proxies->end())
      running = co_await proxy_status_snapshot(it->second);
  }
  // With no proxy running, the answer still shows the key, the token and the timeout a start would
  // find by default; the other fields keep their initial values.
  ProxyStatus standby;
  if (!running) {
    standby.provider_id = key;
    standby.local_token = default_local_token(env.data_dir);
    standby.timeout_secs = kDefaultProxyTimeoutSecs;
  }
  base::Json out = proxy_status_json(running ? *running : standby);
  // True only if the saved file also decodes: a damaged one counts as no grant.
  out["grantSaved"] = load_saved_grant(env.data_dir, key).has_value();
  co_return out;
}

asio::awaitable<ProxyAnswer> llm_proxy_list(const ProxyEnv& env) {
  if (auto gate = d::vault_gate(env); !gate) co_return base::fail(std::move(gate.error()));
  std::vector<ProxyStatus> all;
  {
    auto proxies = co_await env.state.proxies->lock();
    for (const auto& [key, entry] : *proxies) all.push_back(co_await proxy_status_snapshot(entry));
  }
  // The order is that of the text, so port 10000 comes before port 9000 on the same host. Equal
  // addresses stay in key order, as the map delivered them.
  std::ranges::stable_sort(all, {}, &ProxyStatus::listen);
  base::Json out = base::Json::array();
  for (const auto& status : all) out.push_back(proxy_status_json(status));
  co_return out;
}

asio::awaitable<ProxyAnswer> llm_proxy_detail(const ProxyEnv& env, std::string provider_id) {
  if (auto gate = d::vault_gate(env); !gate) co_return base::fail(std::move(gate.error()));
  const std::string key = state::proxy_key(provider_id);
  ProxyDetail detail;
  {
    auto proxies = co_await env.state.proxies->lock();
    auto it = proxies->find(key);
    if (it == proxies->end()) co_return base::fail(state::kProxyNotRunningText);
    detail = co_await d::detail_of(it->second);
  }
  co_return proxy_detail_json(detail);
}

asio::awaitable<ProxyAnswer> llm_proxy_clear_stats(const ProxyEnv& env, std::string provider_id) {
  if (auto gate = d::vault_gate(env); !gate) co_return base::fail(std::move(gate.error()));
  const std::string key = state::proxy_key(provider_id);
  ProxyDetail detail;
  {
    auto proxies = co_await env.state.proxies->lock();
    auto it = proxies->find(key);
    if (it == proxies->end()) co_return base::fail(state::kProxyNotRunningText);
    {
      // This lock must end with its block, because detail_of takes the same one again. The
      // registry's lock spans both steps, so the entry cannot be removed between the clearing and
      // the answer.
      auto stats = co_await it->second.stats->lock();
      state::clear_proxy_stats(*stats);
    }
    detail = co_await d::detail_of(it->second);
  }
  co_return proxy_detail_json(detail);
}

// The registry stays locked for the whole loop, so no proxy can be added between two stops. Each
// stop erases its entry, which is why the loop takes begin() afresh and ends when the map is
// empty.
asio::awaitable<void> stop_account_proxies(state::AppState& state, EmitFn emit) {
  auto proxies = co_await state.proxies->lock();
  while (!proxies->empty()) co_await d::stop_entry(state, emit, *proxies, proxies->begin());
}

asio::awaitable<void> stop_all_proxies(state::AppState& state) {
  std::map<std::string, state::ProxyEntry> all;
  std::vector<std::shared_ptr<state::ProxyServerControl>> stopped;
  {
    // Both locks are held together, in the order stop_entry takes them, so a server on its way
    // from the registry to the stopped list cannot be missed.
    auto proxies = co_await state.proxies->lock();
    all.swap(*proxies);
    auto held = co_await state.stopped_proxies.lock();
    for (const auto& server : *held) {
      // The strong pointer keeps a server that is still draining alive until its end has been
      // awaited below.
      if (auto alive = server.lock()) stopped.push_back(std::move(alive));
    }
    held->clear();
  }
  // All servers are told to stop before any is waited for, so their connections drain side by side
  // and not one proxy after another.
  for (auto& [key, entry] : all) {
    if (entry.server) co_await entry.server->stop();
  }
  // Each server's task runs on this runtime until its connections have closed, a proxy stopped
  // earlier by its command too: whoever stops the runtime next must not take it from under a task
  // still draining.
  for (auto& [key, entry] : all) {
    if (entry.server) co_await entry.server->ended();
  }
  for (const auto& server : stopped) co_await server->ended();
}

}  // namespace app::llm
