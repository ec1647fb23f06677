#include "app/llm/gateway_supervisor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "app/connection/text_rules.hpp"
#include "app/llm/gateway_config.hpp"
#include "app/llm/gateway_housekeeping.hpp"
#include "app/llm/model_secrets.hpp"
#include "app/state/entity_id.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace app::llm {

namespace gateway_supervisor_detail {

namespace asio = boost::asio;

constexpr base::Logger kLog{"quorvel_app_lib::llm_share"};

// What a start has loaded before it reserves the model.
struct StartInputs {
  std::filesystem::path models_dir;
  ModelShare share;
  crypto::SecretKey seed;
  std::string api_key;
  crypto::PublicKey entity_key{};
};

struct Started {
  base::ChildProcess process;
  std::uint32_t pid = 0;
  std::filesystem::path bin;
  std::filesystem::path log;
};

void wipe_text(std::string& text) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

base::Result<StartInputs> load_start_inputs(const ShareServices& services, const std::string& local_id) {
  auto vault_key = state::unlocked_vault_key(services.state);
  if (!vault_key) return base::fail(std::move(vault_key.error()));
  if (auto checked = check_local_id(local_id); !checked) return base::fail(std::move(checked.error()));
  StartInputs in;
  auto dir = llm_model_dir(services.data_dir);
  if (!dir) return base::fail(std::move(dir.error()));
  in.models_dir = std::move(*dir);
  auto share = read_model_share(in.models_dir, local_id);
  if (!share) return base::fail(std::move(share.error()));
  in.share = std::move(*share);
  if (connection::trim_unicode(in.share.home_node).empty()) {
    return base::fail(kHomeNodeRequiredText, base::ErrorKind::InvalidInput);
  }
  auto seed = load_model_seed(in.models_dir, *vault_key, local_id);
  if (!seed) return base::fail(std::move(seed.error()));
  in.seed = std::move(*seed);
  auto key = load_model_api_key(in.models_dir, *vault_key, local_id);
  if (!key) return base::fail(std::move(key.error()));
  in.api_key = std::move(*key);
  in.entity_key = state::secret_to_public(in.seed);
  return in;
}

// Housekeeping, then the reservation of `local_id`; false when it runs or is being started.
asio::awaitable<bool> reserve(const ShareServices& services, const std::filesystem::path& models_dir,
                              const std::string& local_id) {
  auto table = co_await services.state.gateways.lock();
  (void)sweep_stale_pid_files(models_dir, *table);
  (void)reap_exited_gateways(models_dir, *table);
  if (table->holds(local_id)) co_return false;
  table->starting.insert(local_id);
  co_return true;
}

base::Result<Started> spawn_gateway(const std::filesystem::path& bin, const GatewayFiles& files,
                                    const std::string& api_key) {
  auto log = base::OutputLog::open_append(files.log);
  if (!log) return base::fail("打开日志失败: " + log.error().message, base::ErrorKind::Io);
  auto errors = log->duplicate();
  if (!errors) return base::fail("克隆日志句柄: " + errors.error().message, base::ErrorKind::Io);
  base::SpawnOptions options;
  options.argv = {bin.string(), "serve", "--config", files.config.string()};
  options.env = {{files.key_variable, api_key}};
  options.stdin_mode = base::StdioMode::Null;
  options.stdout_mode = base::StdioMode::Log;
  options.stderr_mode = base::StdioMode::Log;
  options.stdout_log = &*log;
  options.stderr_log = &*errors;
  options.lifetime = base::ChildLifetime::Detached;
  auto child = base::ChildProcess::spawn(options);
  wipe_text(options.env.front().second);
  if (!child) {
    return base::fail("启动 vx-llm-dovureza 失败: " + child.error().message + "（bin=" + bin.string() + "）",
                      base::ErrorKind::Io);
  }
  const auto pid = static_cast<std::uint32_t>(child->pid());
  return Started{std::move(*child), pid, bin, files.log};
}

// Steps after the reservation: configuration, process, early-exit check, pid file.
asio::awaitable<base::Result<Started>> start_reserved(const ShareServices& services, StartInputs& in) {
  auto bin = find_gateway_binary(services.gateway_search);
  if (!bin) co_return base::fail(std::move(bin.error()));
  std::optional<connection::ConnectParams> reconnect;
  {
    auto context = co_await services.state.connection->reconnect_context.lock();
    reconnect = *context;
  }
  // Where this application reaches the node now, for a record that names the node by id alone.
  std::optional<p2p::NodeAddress> connected;
  {
    auto live = co_await services.state.connection->connection.lock();
    const std::optional<connection::LiveConnection>& slot = *live;
    if (slot && slot->client) {
      const p2p::Connection link = slot->client->connection.current();
      p2p::NodeAddress address;
      address.node_id = link.remote_node_id();
      const p2p::ConnectionPath path = link.path();
      if (!path.relayed) {
        address.addrs.insert(path.direct);
      } else if (!path.relay_url.empty()) {
        address.addrs.insert(p2p::RelayUrl{path.relay_url});
      }
      connected = std::move(address);
    }
  }
  ModelShare share = in.share;
  share.home_node = gateway_home_node(share.home_node, reconnect, connected);
  auto files = write_gateway_config(in.models_dir, share, in.seed, reconnect);
  if (!files) {
    remove_gateway_seed(in.models_dir, in.share.local_id);
    co_return base::fail(std::move(files.error()));
  }
  auto started = spawn_gateway(*bin, *files, in.api_key);
  wipe_text(in.api_key);
  if (!started) {
    remove_gateway_seed(in.models_dir, in.share.local_id);
    co_return base::fail(std::move(started.error()));
  }

  asio::steady_timer timer(co_await asio::this_coro::executor, services.timings.early_exit_check);
  co_await timer.async_wait(asio::use_awaitable);
  auto ended = started->process.try_wait();
  if (ended && ended->has_value()) {
    remove_gateway_seed(in.models_dir, in.share.local_id);
    co_return base::fail("dovureza 立即退出 (status=" + base::exit_status_text(**ended) + ")。日志尾部：\n" +
                             read_log_tail(files->log, kEarlyExitLogChars),
                         base::ErrorKind::Other);
  }
  write_gateway_pid(in.models_dir, in.share.local_id, started->pid);
  co_return std::move(*started);
}

}  // namespace gateway_supervisor_detail

namespace gsd = gateway_supervisor_detail;

base::Json gateway_online_event(const std::string& local_id, const std::string& entity_id,
                                std::uint32_t pid) {
  base::Json event = base::Json::object();
  event["type"] = "llm_model";
  event["event"] = "online";
  event["localId"] = local_id;
  event["entityId"] = entity_id;
  event["pid"] = pid;
  return event;
}

base::Json gateway_adopted_event(const std::string& local_id, const std::string& entity_id) {
  base::Json event = base::Json::object();
  event["type"] = "llm_model";
  event["event"] = "online";
  event["localId"] = local_id;
  event["entityId"] = entity_id;
  event["adopted"] = true;
  return event;
}

base::Json gateway_offline_event(const std::string& local_id, const std::optional<std::string>& entity_id) {
  base::Json event = base::Json::object();
  event["type"] = "llm_model";
  event["event"] = "offline";
  event["localId"] = local_id;
  if (entity_id) event["entityId"] = *entity_id;
  return event;
}

boost::asio::awaitable<base::Result<base::Json>> supervise_gateway_process(ShareServices services,
                                                                           std::string local_id) {
  auto in = gsd::load_start_inputs(services, local_id);
  if (!in) co_return base::fail(std::move(in.error()));
  if (!co_await gsd::reserve(services, in->models_dir, local_id)) {
    co_return base::fail(kAlreadyRunningText, base::ErrorKind::InvalidInput);
  }
  auto started = co_await gsd::start_reserved(services, *in);
  const std::string entity_id = base::hex_encode(in->entity_key);
  {
    auto table = co_await services.state.gateways.lock();
    table->starting.erase(local_id);
    if (!started) co_return base::fail(std::move(started.error()));
    state::GatewayChild child;
    child.process.emplace(std::move(started->process));
    child.entity_key = in->entity_key;
    child.pid = started->pid;
    table->running.insert_or_assign(local_id, std::move(child));
  }
  services.emit_core(gateway_online_event(local_id, entity_id, started->pid));
  base::Json summary = base::Json::object();
  summary["localId"] = local_id;
  summary["entityId"] = entity_id;
  summary["name"] = in->share.display_name;
  summary["pid"] = started->pid;
  summary["logPath"] = started->log.string();
  summary["bin"] = started->bin.string();
  co_return summary;
}

boost::asio::awaitable<base::Status> stop_gateway_process(ShareServices services, std::string local_id) {
  // Whatever the vault's state, a seed left in the run directory goes.
  auto dir = llm_model_dir(services.data_dir);
  if (dir && check_local_id(local_id)) remove_gateway_seed(*dir, local_id);
  if (auto key = state::unlocked_vault_key(services.state); !key)
    co_return base::fail(std::move(key.error()));
  if (auto checked = check_local_id(local_id); !checked) co_return checked;
  if (!dir) co_return base::fail(std::move(dir.error()));
  auto table = co_await services.state.gateways.lock();
  auto found = table->running.find(local_id);
  if (found == table->running.end()) co_return base::Status{};
  state::GatewayChild child = std::move(found->second);
  table->running.erase(found);
  const std::string entity_id = base::hex_encode(child.entity_key);
  if (child.process) (void)co_await child.process->terminate(services.timings.stop_grace);
  remove_gateway_pid(*dir, local_id);
  remove_gateway_seed(*dir, local_id);
  services.emit_core(gateway_offline_event(local_id, entity_id));
  co_return base::Status{};
}

boost::asio::awaitable<void> adopt_gateway_process(ShareServices services) {
  auto dir = llm_model_dir(services.data_dir);
  if (!dir) co_return;
  auto table = co_await services.state.gateways.lock();
  for (const AdoptedGateway& adopted : sweep_stale_pid_files(*dir, *table)) {
    gsd::kLog.info("adopted orphan vx-llm-dovureza", {{"local_id", adopted.local_id}});
    services.emit_core(gateway_adopted_event(adopted.local_id, adopted.entity_id));
  }
}

boost::asio::awaitable<void> autostart_model_gateways(ShareServices services) {
  auto dir = llm_model_dir(services.data_dir);
  if (!dir) co_return;
  std::vector<std::string> ids;
  {
    auto table = co_await services.state.gateways.lock();
    (void)sweep_stale_pid_files(*dir, *table);
    (void)reap_exited_gateways(*dir, *table);
    ids = collect_autostart_models(*dir, *table);
  }
  for (const std::string& id : ids) {
    auto started = co_await supervise_gateway_process(services, id);
    if (started) {
      gsd::kLog.info("autostart: model online", {{"local_id", id}});
    } else {
      gsd::kLog.warn("autostart failed: " + started.error().message, {{"local_id", id}});
    }
  }
}

}  // namespace app::llm
