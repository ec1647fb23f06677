/*
 * Builds JSON views of the served models from three sources: the record files in the model
 * directory, the table of running gateways, and the state file and log that a gateway leaves on
 * disk. Both coroutines need an unlocked vault, then take the gateway table's lock, sweep stale
 * pid files and reap exited gateways before trusting the table. What they need is copied out under
 * the lock, and state files and logs are read after it is released.
 */
#include "app/llm/model_queries.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/llm/gateway_housekeeping.hpp"
#include "app/llm/gateway_state.hpp"
#include "app/llm/gateway_supervisor.hpp"

namespace app::llm {

boost::asio::awaitable<base::Result<base::Json>> llm_model_list(ShareServices services) {
  // The key itself is not used; a locked vault ends the call before a file is read or the table is
  // touched.
  if (auto key = state::unlocked_vault_key(services.state); !key)
    co_return base::fail(std::move(key.error()));
  auto dir = llm_model_dir(services.data_dir);
  if (!dir) co_return base::fail(std::move(dir.error()));
  std::vector<ModelShare> shares;
  {
    // One lock spans the sweep, the reaping and the lookups below, so the events sent and the
    // online flags answered describe the same table.
    auto table = co_await services.state.gateways.lock();
    for (const AdoptedGateway& adopted : sweep_stale_pid_files(*dir, *table)) {
      services.emit_core(gateway_adopted_event(adopted.local_id, adopted.entity_id));
    }
    for (const std::string& id : reap_exited_gateways(*dir, *table)) {
      services.emit_core(gateway_offline_event(id, std::nullopt));
    }
    for (const std::string& id : list_model_ids(*dir)) {
      // A record that cannot be read or parsed is left out, so one damaged file does not fail the
      // whole list.
      auto share = read_model_share(*dir, id);
      if (!share) continue;
      // has_key, online and pid are overwritten here whatever the record file holds, because
      // stored values may be out of date.
      share->has_key = file_exists(key_path(*dir, id));
      const auto running = table->running.find(id);
      share->online = running != table->running.end();
      share->pid = share->online ? std::optional<std::uint32_t>(running->second.pid) : std::nullopt;
      shares.push_back(std::move(*share));
    }
  }
  // Names compare by byte, so "Zeta" comes before "alpha"; the stable sort keeps models of equal
  // name in the order list_model_ids gave.
  std::stable_sort(shares.begin(), shares.end(),
                   [](const ModelShare& a, const ModelShare& b) { return a.display_name < b.display_name; });
  base::Json out = base::Json::array();
  for (const ModelShare& share : shares) {
    base::Json record = model_share_to_json(share);
    // The state file is read only for a running gateway; an offline model gets a default
    // GatewayState, so a file left by an ended process is not shown as live.
    const GatewayState gateway = share.online ? read_gateway_state(*dir, share.local_id) : GatewayState{};
    record["serving"] = gateway.serving;
    record["gatewayError"] = gateway.error;
    record["upstreamError"] = gateway.upstream_error;
    out.push_back(std::move(record));
  }
  co_return out;
}

boost::asio::awaitable<base::Result<base::Json>> llm_model_runtime(ShareServices services,
                                                                   std::string local_id) {
  if (auto key = state::unlocked_vault_key(services.state); !key)
    co_return base::fail(std::move(key.error()));
  // Must come before the id is used to build record, run and log paths.
  if (auto checked = check_local_id(local_id); !checked) co_return base::fail(std::move(checked.error()));
  auto dir = llm_model_dir(services.data_dir);
  if (!dir) co_return base::fail(std::move(dir.error()));
  auto share = read_model_share(*dir, local_id);
  if (!share) co_return base::fail(std::move(share.error()));
  const auto log = run_dir(*dir, local_id) / kGatewayLogName;
  std::optional<std::uint32_t> pid;
  {
    auto table = co_await services.state.gateways.lock();
    (void)sweep_stale_pid_files(*dir, *table);
    (void)reap_exited_gateways(*dir, *table);
    // Only the pid is copied out, so the lock is not held while the log is read; no value means
    // offline.
    if (const auto running = table->running.find(local_id); running != table->running.end())
      pid = running->second.pid;
  }
  std::string tail = read_log_tail(log, kRuntimeLogChars);
  std::error_code ec;
  // The error_code overload does not throw when the log is missing; ec then selects 0 for logBytes
  // instead of file_size's error value. The size is taken after the tail, so a log still being
  // written may have grown in between.
  const auto size = std::filesystem::file_size(log, ec);

  base::Json out = base::Json::object();
  out["localId"] = local_id;
  out["entityId"] = share->entity_id;
  out["displayName"] = share->display_name;
  out["online"] = pid.has_value();
  out["pid"] = pid ? base::Json(*pid) : base::Json(nullptr);
  const GatewayState gateway = pid ? read_gateway_state(*dir, local_id) : GatewayState{};
  out["serving"] = gateway.serving;
  out["gatewayError"] = gateway.error;
  out["upstreamError"] = gateway.upstream_error;
  out["logPath"] = log.string();
  out["logBytes"] = ec ? std::uintmax_t{0} : size;
  out["logTail"] = std::move(tail);
  out["model"] = share->model;
  out["provider"] = share->provider;
  out["requireGrant"] = share->require_grant;
  out["metering"] = share->metering;
  out["billing"] = share->billing;
  out["price"] = share->price;
  out["concurrency"] = share->concurrency;
  out["maxContext"] = share->max_context;
  co_return out;
}

}  // namespace app::llm
