#include "app/llm/proxy_server.hpp"

#include <boost/asio/co_spawn.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/connection/app_handle.hpp"
#include "app/connection/text_rules.hpp"
#include "app/llm/proxy_access.hpp"
#include "app/llm/proxy_chat.hpp"
#include "app/llm/proxy_gate.hpp"
#include "app/state/entity_id.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/wake_signal.hpp"
#include "net/http_server.hpp"

namespace app::llm {

namespace asio = boost::asio;

namespace proxy_server_detail {

constexpr base::Logger kLog{"quorvel_app_lib::llm_proxy"};

std::atomic<std::uint64_t> g_instances{0};

// The proxies' server threads still running, and the contexts they run. The process's end waits
// for the threads (for a bounded time): a thread still closing its connections while the process
// tears down what it uses would crash the exit. Threads hold the record, so a thread outliving the
// wait finds it still. A context outlives its thread and is run again by a later one: for a moment
// after the thread has ended, another thread may still hold an executor of it (the strand of a
// server it has just handed work to), and letting that go touches the context's services.
class LiveThreads {
 public:
  // The context a new thread runs: one an ended thread left, or a new one.
  std::shared_ptr<asio::io_context> started() {
    std::lock_guard held(count_lock_);
    ++count_;
    if (idle_.empty()) return std::make_shared<asio::io_context>(1);
    std::shared_ptr<asio::io_context> io = std::move(idle_.back());
    idle_.pop_back();
    io->restart();
    return io;
  }
  // Called by a thread whose context has run out of work.
  void ended(std::shared_ptr<asio::io_context> io) {
    {
      std::lock_guard held(count_lock_);
      idle_.push_back(std::move(io));
      --count_;
    }
    all_ended_.notify_all();
  }
  void wait_for_all(std::chrono::seconds bound) {
    std::unique_lock held(count_lock_);
    all_ended_.wait_for(held, bound, [this] { return count_ == 0; });
  }

 private:
  std::mutex count_lock_;  // guards count_ and idle_
  std::condition_variable all_ended_;
  int count_ = 0;
  std::vector<std::shared_ptr<asio::io_context>> idle_;
};

constexpr std::chrono::seconds kExitWait{5};

struct LiveThreadsAtExit {
  std::shared_ptr<LiveThreads> threads = std::make_shared<LiveThreads>();
  ~LiveThreadsAtExit() { threads->wait_for_all(kExitWait); }
};

std::shared_ptr<LiveThreads> live_threads() {
  static LiveThreadsAtExit at_exit;
  return at_exit.threads;
}

// The thread a proxy's server runs on. Its HTTP work (reading requests, reading and writing
// their JSON, writing answers) then does not queue behind the application's runtime, which
// carries the mesh calls themselves: with many clients the two run side by side, and a request
// costs the runtime little more than its mesh call.
class ServerThread {
 public:
  ServerThread() : io_(live_threads()->started()), work_(asio::make_work_guard(*io_)) {
    thread_ = base::start_thread("proxy server", [io = io_, live = live_threads()]() mutable {
      // A handler that throws ends only itself (logged); the thread serves on.
      while (!base::run_job("proxy server task", [&io] { io->run(); })) {
      }
      live->ended(std::move(io));
    });
  }
  // The thread ends by itself once its work is done: the server's connections have closed
  // and every model call it started on the runtime has handed its answer back. It is never
  // waited for here, since such an answer may need the thread that lets it go.
  ~ServerThread() {
    work_.reset();
    thread_.detach();
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  asio::any_io_executor executor() const { return io_->get_executor(); }

 private:
  std::shared_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The proxy's server as its registry entry holds it, with the thread it runs on.
// How long a stopped proxy's requests in progress may go on before the stop becomes an abort.
constexpr std::chrono::seconds kStopGrace{5};

class ServerControl final : public state::ProxyServerControl {
 public:
  // `runtime` is the executor the server's task runs on (the application's runtime).
  ServerControl(std::shared_ptr<ServerThread> thread, std::shared_ptr<net::HttpServer> server,
                asio::any_io_executor runtime)
      : thread_(std::move(thread)), server_(std::move(server)), ended_signal_(std::move(runtime)) {}
  // A proxy let go without a stop (its registry at the application's end) stops serving too, so
  // its thread ends once the requests in progress are answered rather than running on.
  ~ServerControl() override { server_->stop(); }
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;
  asio::awaitable<void> stop() override {
    stopped_by_owner = true;
    co_await server_->stop_listening();
  }
  asio::awaitable<void> ended() override {
    if (task_ended_.load()) co_return;
    auto graceful = co_await base::with_timeout(wait_for_task_end(), kStopGrace);
    if (graceful) co_return;
    server_->abort();
    co_await wait_for_task_end();
  }
  // Called by the server's task once its serving is over.
  void mark_task_ended() {
    task_ended_.store(true);
    ended_signal_.notify();
  }
  net::HttpServer& server() { return *server_; }
  std::atomic<bool> stopped_by_owner{false};

 private:
  asio::awaitable<void> wait_for_task_end() {
    while (!task_ended_.load()) co_await ended_signal_.wait();
  }

  std::shared_ptr<ServerThread> thread_;
  std::shared_ptr<net::HttpServer> server_;
  std::atomic<bool> task_ended_{false};
  base::WakeSignal ended_signal_;
};

asio::awaitable<net::HttpResponse> proxy_healthz(std::shared_ptr<const ProxyRouteState> routes) {
  std::string model;
  {
    auto config = co_await routes->config->lock();
    model = config->model;
  }
  std::uint64_t requests = 0;
  std::uint32_t in_flight = 0;
  {
    auto stats = co_await routes->stats->lock();
    requests = stats->requests;
    in_flight = stats->in_flight;
  }
  base::Json body = base::Json::object();
  body["ok"] = true;
  body["provider"] = routes->provider_id;
  body["model"] = model;
  body["requests"] = requests;
  body["inFlight"] = in_flight;
  co_return net::HttpResponse::json(200, base::write_json_value(body));
}

asio::awaitable<net::HttpResponse> proxy_list_models(std::shared_ptr<const ProxyRouteState> routes,
                                                     net::HttpRequest request) {
  if (!check_local_token(*routes, request.headers)) {
    co_await count_token_refusal(*routes, kLoggedModelsPath, 0);
    co_return net::HttpResponse::text(401, kInvalidLocalToken);
  }
  std::string model_id;
  {
    auto config = co_await routes->config->lock();
    model_id = config->model.empty() ? "default" : config->model;
  }
  base::Json model = base::Json::object();
  model["id"] = model_id;
  model["object"] = "model";
  model["owned_by"] = routes->provider_id;
  model["vx_provider_id"] = routes->provider_id;
  base::Json body = base::Json::object();
  body["object"] = "list";
  body["data"] = base::Json::array({model});
  {
    auto stats = co_await routes->stats->lock();
    const std::uint64_t now = state::now_ms();
    stats->requests = state::saturating_add(stats->requests, 1);
    stats->success = state::saturating_add(stats->success, 1);
    stats->last_ok_at_ms = now;
    state::push_capped_80(*stats, {now, kLoggedModelsPath, true, 200, 0, 0, 0, ""});
  }
  co_return net::HttpResponse::json(200, base::write_json_value(body));
}

net::Router build_router(const std::shared_ptr<const ProxyRouteState>& routes) {
  net::Router router;
  auto health = [routes](net::HttpRequest) { return proxy_healthz(routes); };
  auto models = [routes](net::HttpRequest request) { return proxy_list_models(routes, std::move(request)); };
  auto chat = [routes](net::HttpRequest request) {
    return proxy_chat_completions(routes, std::move(request));
  };
  router.add("GET", "/healthz", health);
  router.add("GET", "/v1/models", models);
  router.add("POST", "/v1/chat/completions", chat);
  router.add("GET", "/models", models);
  router.add("POST", "/chat/completions", chat);
  return router;
}

// `listen` is filled in once the listener is bound, before the server serves.
net::HttpServerOptions server_options(std::shared_ptr<const net::SocketAddress> listen,
                                      std::vector<std::string> origins,
                                      const std::shared_ptr<const ProxyRouteState>& routes) {
  net::HttpServerOptions options;
  options.trusted_head = [routes](const net::HttpRequest& head) { return proves_proxy_token(*routes, head); };
  options.screen_head_async = [routes](const net::HttpRequest& head) {
    return refuse_proxy_head(routes, head);
  };
  options.untrusted_body_timeout = kProxyUntrustedBodyTimeout;
  options.untrusted_body_rate = kProxyUntrustedBodyRate;
  options.host_allowed = [listen](std::string_view host) { return proxy_host_allowed(host, *listen); };
  options.origin_allowed = [origins = std::move(origins)](std::string_view origin) {
    return proxy_origin_allowed(origin, origins);
  };
  options.idle_timeout = kProxyHeadTimeout;
  options.max_connections = kMaxProxyConnections;
  options.body_limit = kMaxChatBody;
  options.too_large = &proxy_body_too_large;
  return options;
}

asio::awaitable<void> proxy_server_task(std::shared_ptr<ServerControl> control,
                                        std::weak_ptr<state::ProxyRegistry> registry, EmitFn emit,
                                        std::string key, std::string listen, std::uint64_t instance) {
  auto served = co_await control->server().serve();
  if (!served) kLog.warn("llm proxy serve: " + served.error().message);
  control->mark_task_ended();
  if (control->stopped_by_owner) co_return;  // whoever stopped it unregistered and announced it
  if (auto proxies = registry.lock()) {
    auto held = co_await proxies->lock();
    // Only this task's own entry: a proxy started for the provider since then stays.
    if (auto it = held->find(key); it != held->end() && it->second.instance == instance) held->erase(it);
  }
  base::Json event = proxy_event("stopped", key);
  event["listen"] = listen;
  if (emit) emit(connection::kCoreEvent, event);
}

std::optional<std::string> trimmed_or_empty(std::string_view text) {
  std::string out(connection::trim_unicode(text));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace proxy_server_detail

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

base::Json proxy_event(std::string_view event, std::string_view provider_id) {
  base::Json out = base::Json::object();
  out["type"] = "llm_proxy";
  out["event"] = event;
  out["providerId"] = provider_id;
  return out;
}

bool check_local_token(const ProxyRouteState& routes, const net::HttpHeaders& headers) {
  const std::string token = routes.local_token->get();
  if (token.empty()) return true;
  std::string_view presented;
  if (auto value = headers.find("authorization")) {
    presented = *value;
    for (char c : presented) {
      const auto byte = static_cast<unsigned char>(c);
      if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) {
        presented = {};
        break;
      }
    }
  }
  if (presented.size() > 6 && (presented.starts_with("Bearer ") || presented.starts_with("bearer "))) {
    presented.remove_prefix(7);
  }
  return presented == token;
}

asio::awaitable<ProxyStatus> proxy_status_snapshot(const state::ProxyEntry& entry) {
  ProxyStatus out;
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
  out.requests = stats->requests;
  out.success = stats->success;
  out.errors = stats->errors;
  out.in_flight = stats->in_flight;
  out.last_latency_ms = stats->last_latency_ms;
  out.last_error = stats->last_error;
  const std::uint64_t now = state::now_ms();
  out.uptime_secs = (now > stats->started_at_ms ? now - stats->started_at_ms : 0) / 1000;
  co_return out;
}

asio::awaitable<base::Result<ProxyStatus>> start_model_proxy(const ProxyEnv& env, ProxyStartArgs args) {
  namespace d = proxy_server_detail;
  if (auto key = state::unlocked_vault_key(env.state); !key) co_return base::fail(std::move(key.error()));
  // The connection the proxy runs through, as it is when the start begins.
  std::shared_ptr<mesh_client::MeshClient> through;
  {
    auto client = co_await state::require_connection(env.state);
    if (!client) co_return base::fail(std::move(client.error()));
    through = std::move(*client);
  }
  auto provider = state::parse_entity_id(args.provider_id);
  if (!provider) co_return base::fail(std::move(provider.error()));
  const std::string key = base::hex_encode(*provider);
  {
    auto proxies = co_await env.state.proxies->lock();
    if (proxies->contains(key)) co_return base::fail(kProxyRunningText);
  }

  std::optional<mesh::Grant> grant;
  if (auto decoded = decode_grant_text(args.grant_b64); !decoded) {
    co_return base::fail(std::move(decoded.error()));
  } else if (*decoded) {
    grant = std::move(**decoded);
    (void)save_grant(env.data_dir, key, connection::trim_unicode(args.grant_b64));
  } else {
    grant = load_saved_grant(env.data_dir, key);
  }

  std::optional<net::SocketAddress> requested;
  if (!connection::trim_unicode(args.listen).empty()) {
    auto parsed = net::parse_socket_address(args.listen);
    if (!parsed) co_return base::fail("listen 地址非法: " + parsed.error().message);
    requested = std::move(*parsed);
  }

  state::ProxyConfig config;
  const std::string default_token = default_local_token(env.data_dir);
  const std::string local_token = d::trimmed_or_empty(args.local_token).value_or(default_token);
  config.local_token->set(local_token);
  config.model = std::string(connection::trim_unicode(args.model));
  config.display_name = d::trimmed_or_empty(args.display_name).value_or(key.substr(0, 8));
  config.grant = std::move(grant);
  config.timeout =
      std::max(std::chrono::seconds(std::min<std::uint64_t>(args.timeout_secs, INT32_MAX)), env.min_timeout);
  // Anyone who can reach a public address could use the provider under this user's grant.
  if (requested && !requested->is_loopback() && local_token == default_token) {
    co_return base::fail(kPublicNeedsTokenText);
  }

  auto stats = std::make_shared<state::ProxyStatsCell>();
  {
    auto held = co_await stats->lock();
    held->started_at_ms = state::now_ms();
  }
  const std::string display_name = config.display_name;
  const std::shared_ptr<const state::LocalToken> token_cell = config.local_token;
  auto config_cell = std::make_shared<state::ProxyConfigCell>(std::move(config));
  auto routes = std::make_shared<ProxyRouteState>();
  routes->connection = env.state.connection;
  routes->provider_id = key;
  routes->config = config_cell;
  routes->local_token = token_cell;
  routes->stats = stats;
  routes->provider_key = *provider;
  routes->mesh_executor = env.executor;
  std::shared_ptr<const ProxyRouteState> shared_routes = routes;

  auto bound_at = std::make_shared<net::SocketAddress>();
  const std::vector<std::string> origins = proxy_allowed_origins(env.data_dir);
  auto thread = std::make_shared<d::ServerThread>();
  std::shared_ptr<net::HttpServer> server;
  if (requested) {
    auto bound = net::HttpServer::bind(thread->executor(), *requested, d::build_router(shared_routes),
                                       d::server_options(bound_at, origins, shared_routes));
    if (!bound) co_return base::fail("绑定 " + requested->text() + " 失败: " + bound.error().message);
    server = std::move(*bound);
  } else {
    for (std::uint32_t port = env.ports.first; port <= env.ports.last && !server; ++port) {
      const net::SocketAddress address{"127.0.0.1", static_cast<std::uint16_t>(port), false};
      auto bound = net::HttpServer::bind(thread->executor(), address, d::build_router(shared_routes),
                                         d::server_options(bound_at, origins, shared_routes));
      if (bound) server = std::move(*bound);
    }
    if (!server) {
      const bool usual = env.ports.first == kFirstProxyPort && env.ports.last == kLastProxyPort;
      co_return base::fail(usual ? std::string(kNoFreePortText)
                                 : std::to_string(env.ports.first) + "–" + std::to_string(env.ports.last) +
                                       " 无可用端口");
    }
  }
  *bound_at = server->address();
  const std::string listen = server->address().text();
  const std::uint64_t instance = ++d::g_instances;
  auto control = std::make_shared<d::ServerControl>(std::move(thread), server, env.executor);

  state::ProxyEntry entry;
  entry.provider_id = key;
  entry.listen = listen;
  entry.config = config_cell;
  entry.stats = stats;
  entry.server = control;
  entry.provider_key = *provider;
  entry.instance = instance;
  {
    auto proxies = co_await env.state.proxies->lock();
    // A start that overlapped this one may have registered the provider meanwhile.
    if (proxies->contains(key)) {
      proxies.unlock();
      co_await control->stop();
      co_return base::fail(kProxyRunningText);
    }
    // The connection may have ended meanwhile (a lock, a log-out, a new log-in) and its proxies been
    // stopped before this one was among them; they stop under this lock after the connection ends.
    auto live = co_await state::require_connection(env.state);
    if (!live || *live != through) {
      proxies.unlock();
      co_await control->stop();
      co_return base::fail(connection::kNotConnectedText);
    }
    proxies->emplace(key, std::move(entry));
  }
  base::spawn_detached(env.executor, "proxy server",
                       d::proxy_server_task(control, env.state.proxies, env.emit, key, listen, instance));

  base::Json started = proxy_event("started", key);
  started["listen"] = listen;
  started["baseUrl"] = proxy_base_url(listen);
  started["localToken"] = local_token;
  started["displayName"] = display_name;
  if (env.emit) env.emit(connection::kCoreEvent, started);

  auto proxies = co_await env.state.proxies->lock();
  auto it = proxies->find(key);
  if (it == proxies->end() || it->second.instance != instance) co_return base::fail(kProxyLostText);
  co_return co_await proxy_status_snapshot(it->second);
}

}  // namespace app::llm
