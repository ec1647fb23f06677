#include "agent/app/agent_app.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cstdlib>

#include "agent/app/agent_assembly.hpp"
#include "agent/app/workspaces/run_file_owners.hpp"
#include "agent/app/app_scope_inputs.hpp"
#include "agent/app/app_service_inputs.hpp"
#include "agent/app/connectors/connector_browser_login.hpp"
#include "agent/app/connectors/connector_tools.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/connectors/search_connector.hpp"
#include "agent/app/core/data_layout.hpp"
#include "agent/app/core/http_clients.hpp"
#include "agent/app/hooks/hooks_service.hpp"
#include "agent/app/market/default_connector.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/plugin_refresh.hpp"
#include "agent/app/memory/memory_maintenance.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/models/provider_dirs.hpp"
#include "agent/app/models/provider_reads.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/personas/team_runtime.hpp"
#include "agent/app/skills/hub_form_templates.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/app/workbench/plugin_manifest_hooks.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "agent/app/workspaces/ws_scope.hpp"
#include "agent/app/workspaces/ws_scope_stamp.hpp"
#include "agent/core/guards.hpp"
#include "agent/lsp/lsp_tool.hpp"
#include "agent/model/model_config.hpp"
#include "agent/model/providers_store.hpp"
#include "agent/tools/task_tool.hpp"
#include "agent/web/net_guard.hpp"
#include "agent/web/web_search_tool.hpp"
#include "base/async.hpp"
#include "base/atomic_file.hpp"
#include "base/background.hpp"
#include "base/log.hpp"

namespace agent::app {

namespace agent_app_detail {

// How deep below the agent directory a build looks for a crashed run's temporary files: down to
// the files of each session folder ("data/sessions/<id>").
constexpr int kStaleTempDepth = 3;

inline constexpr base::Logger kLog{"agent::app::builder"};

// The request's data directory, else ZEL_AGENT_DATA_DIR.
std::filesystem::path data_dir_of(const AgentAppConfig& config) {
  if (!config.data_dir.empty()) return config.data_dir;
  if (const char* env = std::getenv("ZEL_AGENT_DATA_DIR"); env && *env) return env;
  return {};
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  return std::nullopt;
}

// The model configuration in use, read afresh at each call as the provider service answers it (a
// switch or an edit in the model settings shows at once); the active provider's key that the store
// cannot read refuses the call. Without a key store the model settings cannot be read: the host's
// start values, else the environment's, serve.
std::function<ModelConfigInUse()> model_config_in_use(ProviderServices providers) {
  return [providers = std::move(providers)]() -> ModelConfigInUse {
    if (!providers.keys) return providers.start_config ? providers.start_config : model_config_from_env();
    return model_config_for_calls(providers);
  };
}

void warn_on_failure(const std::expected<void, std::string>& outcome, std::string_view before,
                     std::string_view after) {
  if (outcome) return;
  std::string line(before);
  line += outcome.error();
  line += after;
  kLog.warn(line);
}

// What installs need of the hub and of the market's own recomputations. The market is held weakly:
// it keeps these hooks itself.
void attach_market_install_hooks(const std::shared_ptr<Market>& market, const std::shared_ptr<McpHub>& hub) {
  MarketInstallHooks hooks;
  hooks.start_entry_oauth = [hub](std::string_view name, const mcp::McpServerEntry& entry,
                                  const base::Json& context) {
    return start_entry_oauth(hub, std::string(name), entry, context);
  };
  hooks.start_connector_oauth = [hub](std::string_view name, const mcp::McpServerEntry& entry,
                                      const base::Json& context) {
    return start_connector_oauth(hub, std::string(name), entry, context);
  };
  const std::weak_ptr<Market> weak = market;
  hooks.refresh_plugin_components = [weak]() -> std::expected<void, std::string> {
    auto held = weak.lock();
    return held ? refresh_plugin_components(*held) : std::expected<void, std::string>{};
  };
  hooks.plugin_components_summary = [weak](std::string_view plugin) {
    auto held = weak.lock();
    return held ? plugin_components_summary(*held, plugin) : base::Json(nullptr);
  };
  hooks.refresh_expert_skill_roots = [weak]() -> std::expected<void, std::string> {
    auto held = weak.lock();
    return held ? refresh_expert_skill_roots(*held) : std::expected<void, std::string>{};
  };
  hooks.disconnect_connector = [hub](std::string_view name) {
    if (auto runtime = hub->runtime_executor())
      base::spawn_detached(*runtime, "connector disconnect", disconnect_connector(hub, std::string(name)));
  };
  market->attach_install_hooks(std::move(hooks));
}

}  // namespace agent_app_detail

namespace aad = agent_app_detail;

AgentAppConfig::AgentAppConfig(std::filesystem::path work_dir_in, std::filesystem::path data_dir_in,
                               std::shared_ptr<ChatModel> model_in)
    : work_dir(std::move(work_dir_in)), data_dir(std::move(data_dir_in)), model(std::move(model_in)) {}

AgentAppConfig& AgentAppConfig::set_portal_base_url(std::string url) {
  portal_base_url = std::move(url);
  return *this;
}

AgentApp::AgentApp(std::shared_ptr<Agent> agent_in, std::shared_ptr<FileSessionStore> store_in,
                   base::Executor runtime_in)
    : agent(std::move(agent_in)),
      file_store(std::move(store_in)),
      store(file_store),
      bus(runtime_in),
      active_turns(std::make_shared<ActiveTurns>()),
      pending_deleted(std::make_shared<PendingDeleted>()),
      plan_flags(std::make_shared<PlanFlags>()),
      session_locks(std::make_shared<SessionLocks>()),
      pending_receipts(std::make_shared<PendingReceipts>()),
      live_logs(std::make_shared<LiveLogs>()),
      ws_scope_stamp(std::make_shared<WsScopeStamp>()),
      runtime(std::move(runtime_in)) {}

AgentApp::~AgentApp() = default;

boost::asio::awaitable<void> AgentApp::shutdown() {
  if (hub) {
    // Every name that may hold a connection: the configured ones and whatever is connected now.
    std::vector<std::string> names = hub->enabled_connector_names();
    for (auto& name : hub->connected_connector_names()) names.push_back(std::move(name));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // A background connection still waiting for its server (a handshake may take a minute) is
    // cancelled rather than waited out; it releases its connector's lock as it ends.
    hub->connector_links().cancel_connect_runs();
    for (const auto& name : names) {
      // A connection still opening honours the mark when it ends; one that starts later closes
      // what it opened. Waiting for the connector's lock lets a running connection end first.
      hub->connector_links().mark_pending_disconnect(name);
      auto lock_of = hub->connector_links().connector_lock(name);
      auto held = co_await lock_of->lock();
      co_await close_connector(hub, name);
    }
  }
  {
    std::lock_guard hold(active_turns->lock);
    for (auto& [id, token] : active_turns->turns) token.cancel();
  }
  if (kernels) kernels->kill_all();
  if (lsp) co_await lsp->shutdown_all();
  // The tools that hold the hub go, so nothing keeps the hub (the registry holds them, the hub the
  // registry) and its bus sender once the host drops the application: the bus then closes and the
  // event subscribers end.
  for (const char* name : {"mcp_resource_list", "mcp_resource_read", "mcp_prompt_list", "mcp_prompt_get",
                           "http_upload", "web_search"})
    tools.unregister_tool(name);
  // Event subscribers end now, whoever still holds a sending end of the bus.
  bus.sender().close();
  if (held_retry) held_retry->stop();
  const std::vector<HeldReport> still_held =
      file_store ? file_store->flush_held() : std::vector<HeldReport>{};
  for (const HeldReport& left : still_held) {
    std::string what = left.events > 0
                           ? std::to_string(left.events) + " 条事件（seq " + std::to_string(left.first_seq) +
                                 "–" + std::to_string(left.last_seq) + "）"
                           : std::string();
    if (left.meta) what += left.events > 0 ? "及会话信息" : "会话信息";
    const std::string line = "[store] 会话 " + left.session_id + " 仍有 " + what + "未能写入磁盘（" +
                             left.cause.message +
                             "）：暂存在内存中，工作台再次启动后继续补写；应用若就此退出，它们将丢失";
    store_diagnostic(line);
    agent_app_detail::kLog.error(
        "session events still held at shutdown",
        {{"session", left.session_id}, {"events", left.events}, {"meta", left.meta}});
  }
  // The clients go while the runtime they run on still runs.
  if (http_clients) http_clients->end();
}

AppResult<std::shared_ptr<AgentApp>> build_agent_app(AgentAppConfig config) {
  const std::filesystem::path root = aad::data_dir_of(config);
  config.data_dir = root;
  const DataLayout layout = data_layout(root);
  // 1. Identity, gates, guard chain and policy.
  AgentAssembly parts;
  assemble_identity_and_guards(parts, config, layout);
  // 2. The profile directory migration, before anything reads the expert or team directories.
  migrate_profile_dirs(root);

  // 3. Skills hub.
  auto skills = SkillsHub::open(layout.skills, layout.skills_file, home_skill_root(aad::home_dir()));

  // The provider service's directories, for the start-up model configuration and later requests.
  ProviderServices providers;
  providers.dirs.shared_dir = layout.config;
  providers.dirs.user_root = config.providers_user_root;
  providers.keys = config.keys;
  providers.executor = config.runtime ? *config.runtime : config.blocking;
  providers.blocking = config.blocking;
  providers.start_config = config.model_config;
  providers.slot_source = std::make_shared<SlotSource>();
  auto current_user = std::make_shared<std::weak_ptr<AuthState>>();
  providers.dirs.current_user = [current_user]() -> std::optional<std::string> {
    auto auth = current_user->lock();
    if (!auth) return std::nullopt;
    auto session = auth->current_session();
    if (!session) return std::nullopt;
    return session->username;
  };

  // 4.-7. Tools, approval service and the agent.
  // What the tools read of the model settings is set above; the slot and its neighbours follow.
  assemble_tools(parts, config, layout, skills, aad::model_config_in_use(providers));
  assemble_approval_service(parts, config);
  auto agent = assemble_agent(parts);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // Template cards come from the skills' templates/ folders; sub-agents take the same source.
  (*agent)->set_form_templates(std::make_shared<HubFormTemplates>(skills));

  // 7. Session store. A crashed run's temporary files go first, from the application's own
  // folders: the workspaces (the managed ones' folder and every registered one) are the user's.
  auto workspaces = WorkspaceRegistry::load_workspaces_json(root, config.default_workspace);
  if (!workspaces) return std::unexpected(std::move(workspaces.error()));
  std::vector<std::filesystem::path> user_folders{layout.data / "workspaces"};
  for (const auto& entry : (*workspaces)->entries()) user_folders.emplace_back(entry.path);
  base::remove_stale_temporaries(layout.root, aad::kStaleTempDepth, user_folders);
  auto store = store_open(layout.data, config.held_events_limit);
  if (!store) return std::unexpected(std::move(store.error()));

  // 8. Workspace registry; its current workspace becomes the work roots, and the memory write gate
  // admits the entries of the workspace a call runs in only (its session's, which may be another
  // than the one selected since).
  (*workspaces)->sync_policy_roots(**agent);
  set_memory_write_gate(
      memory_write_gate(root,
                        [registry = std::weak_ptr<WorkspaceRegistry>(*workspaces)](
                            const std::vector<std::filesystem::path>& roots) -> std::optional<std::string> {
                          auto held = registry.lock();
                          if (!held) return std::nullopt;
                          if (roots.empty()) {
                            auto current = held->current_workspace();
                            if (!current) return std::nullopt;
                            return current->id;
                          }
                          const std::filesystem::path working = normalize_path(roots.front());
                          for (const WorkspaceEntry& entry : held->entries())
                            if (normalize_path(entry.path) == working) return entry.id;
                          return std::nullopt;
                        }));

  // 9. The application object.
  const base::Executor runtime = config.runtime ? *config.runtime : config.blocking;
  auto app = std::make_shared<AgentApp>(*agent, *store, runtime);
  app->blocking = config.blocking;
  app->doc_reader = config.doc_reader;
  app->doc_reader_lane = parts.doc_reader_lane;
  app->http_clients = parts.http_clients;
  app->skills_dir = layout.skills;
  app->model_slot = parts.model_slot;
  app->config_dir = layout.config;
  app->data_root = root;
  app->agents = parts.agents;
  app->subagent_models = parts.subagent_models;
  app->experts = parts.experts;
  app->teams = parts.teams;
  app->skills = skills;
  skills->set_event_bus(app->bus);
  app->tools = parts.tools;
  app->questions = parts.questions;
  app->forms = parts.forms;
  app->kernels = parts.kernels;
  app->lsp = parts.lsp;
  app->ui_attached = config.ui_attached;
  // What the sessions hold in memory is tried again on a timer, also what a store opened before
  // over the same folder left held.
  if (config.runtime) {
    app->held_retry = std::make_shared<HeldRetry>(std::weak_ptr<FileSessionStore>(*store), *config.runtime,
                                                  config.blocking, config.held_retry_interval);
    (*store)->set_on_held([retry = std::weak_ptr<HeldRetry>(app->held_retry)] {
      if (auto held = retry.lock()) held->arm();
    });
    if ((*store)->held_bytes() > 0) app->held_retry->arm();
    (*store)->set_on_given_up([sender = app->bus.sender()](const std::string& id, const std::string& text) {
      send_store_notice(sender, id, text);
    });
  }

  // 10. Connector hub; its connections start in the background.
  auto hub = McpHub::open(layout.mcp_file, layout.data, parts.tools);
  hub->set_event_bus(app->bus);
  if (config.runtime)
    hub->attach_runtime(*config.runtime,
                        config.connect ? config.connect : ConnectorConnect(connect_connector));
  McpHub::start_background(hub);
  // The connector tools (mcp_resource_list, mcp_resource_read, mcp_prompt_list, mcp_prompt_get,
  // http_upload), each holding the hub.
  for (auto& tool : make_connector_tools(hub, parts.http_clients)) parts.tools.register_tool(std::move(tool));

  // 11. Market.
  auto market = std::make_shared<Market>(layout.config, layout.skills, layout.plugins, layout.tmp);
  market->attach_skills_hub(skills);
  market->attach_connector_hub(hub);
  aad::attach_market_install_hooks(market, hub);

  // 12. Hooks.
  auto hooks = std::make_shared<HooksService>(std::make_shared<MarketPluginHookSources>(market),
                                              layout.hooks_file, layout.hook_trust_file);
  (*agent)->set_hooks(hooks);
  app->hooks = hooks;

  // 13. Trust file, the market's registries, the skills hub's session experts.
  app->mcp_trust_file = layout.mcp_trust_file;
  market->attach_agents(parts.agents);
  market->attach_registries(parts.experts, parts.teams);
  skills->set_expert_lookup(
      [sessions = std::weak_ptr<FileSessionStore>(*store)](const std::string& session_id) {
        auto held = sessions.lock();
        return held ? held->session_expert_persona(session_id) : std::nullopt;
      });

  // 14. Start-up recomputations of the market.
  aad::warn_on_failure(refresh_plugin_components(*market), "启动重算插件组件失败（",
                       "）——插件技能/命令本次启动不生效");
  aad::warn_on_failure(refresh_expert_skill_roots(*market), "启动重算专家自带技能根失败（",
                       "）——专家自带技能本次启动不生效");

  // 15. web_search. The connector hub becomes its search back end where it offers one.
  parts.tools.register_tool(
      std::make_shared<WebSearchTool>(std::make_shared<SearchConnector>(hub), NetGuard(net_allow_private())));

  // 16. Default connectors, once, on the runtime.
  if (config.runtime) {
    if (config.start_default_connectors)
      config.start_default_connectors(*config.runtime, market);
    else
      start_default_connectors(*config.runtime, market);
  }

  // 17. Complete the application.
  app->hub = hub;
  app->market = market;
  parts.tasks->set_event_sink([sink = subagent_event_sink(*store, app->bus.sender())](
                                  const std::string& task_id, const std::string& parent,
                                  const SessionEvent& event) { (*sink)(task_id, parent, event); });
  app->tasks = parts.tasks;
  app->context_usage = parts.context_usage;
  app->escalation = parts.escalation;
  app->workspaces = *workspaces;
  if (parts.run_file_owners) parts.run_file_owners->attach(app->workspaces);
  app->approvals = parts.approvals;

  // 18. Optional members of the request.
  app->system = config.system;
  if (config.portal_base_url) {
    app->portal =
        std::make_shared<const ServiceEndpoint>(dataauth_settings_from_base_url(*config.portal_base_url));
    app->portal_auth = layout.auth_file;
  }
  app->register_enabled = config.register_enabled;
  if (config.dataauth_base_url) {
    app->data_auth = parts.data_auth;
    app->identity = parts.identity;
  }
  app->aux_dir = config.aux_dir;

  AuthStateParts auth;
  auth.session_file = app->portal_auth;
  auth.register_enabled = config.register_enabled;
  auth.agent = *agent;
  auth.approvals = parts.approvals;
  auth.questions = parts.questions;
  auth.app_identity = app->identity;
  auth.pep = app->data_auth;
  auth.seal_keys = config.seal_keys;
  app->auth = std::make_shared<AuthState>(std::move(auth));
  for (auto& hook : parts.cleanup) app->auth->register_logout_hook(std::move(hook));
  *current_user = app->auth;

  // 19. Runtime team agents.
  team_registry_refresh(parts.teams.get(), parts.experts.get(), parts.agents.get());

  // 20. Workspace-level equipment, the workspaces' trusted connectors included. A sub-agent and a
  // connector that a workspace plug-in brings are run only while the plug-in is trusted as it is
  // now: each `task` call and each call of a workspace connector's tool first refreshes the scope
  // when a trusted plug-in's files changed since the last refresh.
  refresh_app_ws_scope(*app);
  if (auto task = std::dynamic_pointer_cast<TaskTool>(app->tools.get_tool("task"))) {
    // Asked without a refresh (before a call is put to the user), it only tells whether the scope
    // is stale: a refresh disconnects connectors.
    task->set_scope_check(
        [weak = std::weak_ptr<AgentApp>(app)](bool refresh) -> boost::asio::awaitable<bool> {
          const std::shared_ptr<AgentApp> held = weak.lock();
          if (!held) co_return true;
          const auto judge = [app = held.get(), refresh] {
            if (!refresh) return !app_ws_scope_stale(*app);
            refresh_app_ws_scope_if_stale(*app);
            return true;
          };
          if (!held->blocking) co_return judge();
          co_return co_await base::run_blocking(held->blocking, judge);
        });
  }
  // A workspace connector's tool refreshes the scope at its call, after approval.
  if (app->hub) {
    app->hub->set_ws_scope_check([weak = std::weak_ptr<AgentApp>(app)]() -> boost::asio::awaitable<void> {
      const std::shared_ptr<AgentApp> held = weak.lock();
      if (!held) co_return;
      if (!held->blocking) {
        refresh_app_ws_scope_if_stale(*held);
        co_return;
      }
      co_await base::run_blocking(held->blocking,
                                  [app = held.get()] { refresh_app_ws_scope_if_stale(*app); });
    });
    // A workspace connector starts only as trusted now: its entry, and the files it runs, unchanged.
    app->hub->set_ws_entry_check([weak = std::weak_ptr<AgentApp>(app)](
                                     std::string name) -> boost::asio::awaitable<std::optional<std::string>> {
      const std::shared_ptr<AgentApp> held = weak.lock();
      if (!held) co_return std::nullopt;
      const auto judge = [app = held.get(), name = std::move(name)] {
        return ws_connector_refusal(*app, name);
      };
      if (!held->blocking) co_return judge();
      co_return co_await base::run_blocking(held->blocking, judge);
    });
  }

  // The service inputs of the request handlers, over everything above. The provider service puts
  // a switched or edited model into the slot new turns read, and clears a deleted provider from the
  // agent definitions and the teams.
  providers.slot = app->model_slot;
  providers.agents = app->agents;
  providers.teams = app->teams;
  app->providers = std::move(providers);
  wire_service_inputs(*app, aad::home_dir());

  // The desktop layer: dialogs, the file manager and the open-with applications.
  app->dialogs = config.desktop.dialogs;
  app->workspace_methods.browser = config.desktop.browser;
  app->memory_methods.desktop = config.desktop.open_with;
  if (!app->memory_methods.desktop.browser) app->memory_methods.desktop.browser = config.desktop.browser;
  app->memory_methods.icons = config.desktop.icons;

  // 21.
  return app;
}

}  // namespace agent::app
