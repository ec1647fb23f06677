/*
 * Carries a workbench from settings to a running server and back: it builds the application, binds
 * the server, records both in the slot and forwards the application's events. start, restart and
 * stop take start_lock_ first and slot_lock_ inside it; keep that order. status and handle take
 * slot_lock_ alone, so they can answer while a build is under way. Settings are read from the file
 * again for each start and status call, so a saved change reaches the server with the next real
 * start.
 */
#include "app/agent_host/workbench_host.hpp"

#include <boost/asio/co_spawn.hpp>

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/agent_host/workbench_launch.hpp"
#include "app/agent_host/workbench_server.hpp"
#include "app/agent_host/workbench_ui.hpp"
#include "base/background.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"

namespace app::agent_host {

namespace asio = boost::asio;

namespace workbench_host_detail {

constexpr base::Logger kLog{"quorvel_app_lib::agent_host"};

std::string bind_failure_text(std::uint16_t port, std::string_view cause) {
  return "绑定 127.0.0.1:" + std::to_string(port) + " 失败: " + std::string(cause);
}

}  // namespace workbench_host_detail

// What a successful start leaves in the slot. Token, port and shim are the values that start
// settled on, so status and handle describe the running server even after the settings file has
// changed.
struct WorkbenchHost::Running {
  std::shared_ptr<net::HttpServer> server;
  std::string token;
  std::shared_ptr<HostedAgent> app;
  std::uint16_t port = 0;
  bool shim = false;
};

// Used both for a fresh start and for one that finds a workbench already running, so callers get
// the same answer shape either way.
base::Json workbench_start_status(std::uint16_t port, std::string_view token) {
  base::Json status = base::Json::object();
  status["running"] = true;
  status["port"] = port;
  status["url"] = workbench_url(port, token);
  return status;
}

WorkbenchHost::WorkbenchHost(HostServices services) : services_(std::move(services)) {}

// A destructor cannot await, so it only stops the server; the application's shutdown is awaited in
// stop() and restart(), which have to run earlier.
WorkbenchHost::~WorkbenchHost() {
  if (running_) running_->server->stop();
}

asio::awaitable<base::Result<base::Json>> WorkbenchHost::start() {
  // The guard lives in this coroutine's frame, so the lock stays held until start_serialised has
  // finished.
  base::AsyncLock serial = co_await start_lock_.lock();
  co_return co_await start_serialised();
}

asio::awaitable<base::Result<base::Json>> WorkbenchHost::restart() {
  base::AsyncLock serial = co_await start_lock_.lock();
  std::optional<std::shared_ptr<HostedAgent>> old = co_await take_running();
  if (old) co_await (*old)->shutdown();
  // Drops this frame's reference before the new build, so that it does not keep the old
  // application alive beside the new one.
  old.reset();
  co_return co_await start_serialised();
}

asio::awaitable<void> WorkbenchHost::stop() {
  base::AsyncLock serial = co_await start_lock_.lock();
  std::optional<std::shared_ptr<HostedAgent>> old = co_await take_running();
  if (old) co_await (*old)->shutdown();
}

// Returns an empty optional when nothing ran. From the moment the slot is emptied, status reports
// not running, even while the caller still awaits the old application's shutdown.
asio::awaitable<std::optional<std::shared_ptr<HostedAgent>>> WorkbenchHost::take_running() {
  std::unique_ptr<Running> taken;
  {
    base::AsyncLock held = co_await slot_lock_.lock();
    // A moved-from unique_ptr is null, so this one step both takes the record and empties the
    // slot.
    taken = std::move(running_);
  }
  if (!taken) co_return std::nullopt;
  taken->server->stop();
  co_return std::move(taken->app);
}

asio::awaitable<base::Json> WorkbenchHost::status() {
  // Read before the lock is taken, so file access does not hold up other users of the slot.
  // "enabled" comes from the file and "running" from the slot: switching the setting off under a
  // running workbench gives enabled false and running true.
  const WorkbenchConfig config = load_workbench_config(services_.data_dir);
  base::Json answer = base::Json::object();
  base::AsyncLock held = co_await slot_lock_.lock();
  answer["running"] = running_ != nullptr;
  answer["enabled"] = config.enabled;
  if (running_) {
    answer["port"] = running_->port;
    answer["url"] = workbench_url(running_->port, running_->token);
  }
  co_return answer;
}

asio::awaitable<base::Result<WorkbenchHandle>> WorkbenchHost::handle() {
  base::AsyncLock held = co_await slot_lock_.lock();
  if (!running_) co_return base::fail(kWorkbenchNotRunningText);
  // The handle shares ownership of the application, so it remains valid for the caller if a
  // restart empties the slot right after the lock is released.
  co_return WorkbenchHandle{running_->app, running_->shim};
}

asio::awaitable<bool> WorkbenchHost::deliver_login_link(std::string link) {
  base::Result<WorkbenchHandle> running = co_await handle();
  if (!running || !running->app) {
    workbench_host_detail::kLog.info("a browser log-in call-back arrived while no workbench runs");
    co_return false;
  }
  co_return running->app->deliver_login_link(link);
}

asio::awaitable<void> WorkbenchHost::autostart() {
  const WorkbenchConfig config = load_workbench_config(services_.data_dir);
  // Testing enabled here keeps a disabled workbench quiet; start() would return it as a failure
  // and a warning would be logged.
  if (!config.enabled || !config.autostart) co_return;
  base::Result<base::Json> started = co_await start();
  if (!started)
    workbench_host_detail::kLog.warn("zel workbench autostart failed: " + started.error().message);
}

// The caller must hold start_lock_. slot_lock_ is released between the check at the top and the
// assignment near the end, and only start_lock_ prevents a second start from filling the slot in
// between.
asio::awaitable<base::Result<base::Json>> WorkbenchHost::start_serialised() {
  namespace d = workbench_host_detail;
  {
    base::AsyncLock held = co_await slot_lock_.lock();
    if (running_) co_return workbench_start_status(running_->port, running_->token);
  }
  const WorkbenchConfig config = load_workbench_config(services_.data_dir);
  if (!config.enabled) co_return base::fail(kWorkbenchDisabledText);
  std::optional<std::filesystem::path> ui_dir =
      services_.locate_ui ? services_.locate_ui(config) : locate_workbench_ui(config);
  if (!ui_dir) co_return base::fail(workbench_ui_not_found_text());

  auto data_dir = resolve_agent_data_dir(config, services_.data_dir);
  if (!data_dir) co_return base::fail(std::move(data_dir.error()));
  std::error_code ec;
  // A directory that already exists is not an error here; ec is set only when the path cannot be
  // made or used.
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) co_return base::fail(ec.message(), base::ErrorKind::Io);

  AgentBuildRequest request;
  request.data_dir = *data_dir;
  request.work_dir = resolve_work_dir(config);
  // work_dir has a fallback and is therefore filled in each case, while workspace_folder stays
  // empty unless the user configured one, which keeps the two cases distinguishable for the
  // builder.
  request.workspace_folder = configured_work_dir(config);
  if (config.model.mode == "tilvaron") d::kLog.warn("model.mode=tilvaron 为 P1 预留,暂回落 zel 配置链");
  request.openai = openai_model_values(config.model);
  request.portal_login = is_portal_login(config.login);
  request.portal_base_url = config.portalBaseUrl;
  // Copied out because request is moved into the build below, and the shim choice still needs the
  // flag afterwards.
  const bool portal_login = request.portal_login;

  base::Result<std::shared_ptr<HostedAgent>> built = co_await services_.build(std::move(request));
  if (!built) co_return base::fail(std::move(built.error()));
  std::shared_ptr<HostedAgent> app = std::move(*built);

  const bool shim = resolve_shim(config.shim, portal_login);
  // The empty failure is a placeholder that both branches below overwrite. Token and bind errors
  // end up in this one variable, so a single exit can shut down the application already built.
  base::Result<std::shared_ptr<net::HttpServer>> server = base::fail("");
  base::Result<std::string> token = resolve_token(config.token);
  if (token) {
    WorkbenchServerState state;
    state.token = *token;
    state.ui_dir = *ui_dir;
    state.app = app;
    state.shim = shim;
    state.hide_rail = config.hideRail;
    state.executor = services_.executor;
    state.blocking = services_.blocking;
    server = bind_workbench_server(services_.executor, std::move(state), config.port);
    if (!server) server = base::fail(d::bind_failure_text(config.port, server.error().message));
  } else {
    server = base::fail(std::move(token.error()));
  }
  if (!server) {
    // The application built for nothing is let go of.
    co_await app->shutdown();
    co_return base::fail(std::move(server.error()));
  }

  // Asked of the server, not of the settings: config.port defaults to 0, and binding TCP port 0
  // lets the system choose the number.
  const std::uint16_t port = (*server)->address().port;
  base::spawn_detached(services_.executor, "workbench server", serve_workbench(*server));
  auto running = std::make_unique<Running>(Running{*server, *token, app, port, shim});
  {
    base::AsyncLock held = co_await slot_lock_.lock();
    running_ = std::move(running);
  }
  // The forwarder receives a subscription and not the application itself; a reference held there
  // would keep the application alive, and the loop waits for its bus to close.
  base::spawn_detached(services_.executor, "session events forward",
                       forward_session_events(app->subscribe(), services_.emit));
  d::kLog.info("zel-agent workbench started",
               {{"port", std::to_string(port)}, {"login", config.login}, {"shim", shim ? "true" : "false"}});
  co_return workbench_start_status(port, *token);
}

// Both parameters are taken by value because the coroutine runs detached and outlives the start
// that spawned it.
asio::awaitable<void> forward_session_events(agent::app::BusReceiver receiver, EmitFn emit) {
  for (;;) {
    auto item = co_await receiver.receive();
    if (!item) co_return;  // the bus closed: the application is gone
    const auto* message = std::get_if<agent::app::BusEvent>(&*item);
    // An item of the other kind has no event to pass on, so the window gets a bare resync and the
    // loop carries on.
    if (message == nullptr) {
      if (emit) emit("session_resync", base::Json::object());
      continue;
    }
    std::string text;
    agent::app::serialize_bus_event(text, *message);
    // emit takes a Json value while the bus serialiser writes text, hence the round trip. A text
    // that does not parse is skipped without ending the loop.
    auto payload = base::parse_json_text(text, &base::decode_json_value);
    if (payload && emit) emit("session_event", *payload);
  }
}

}  // namespace app::agent_host
