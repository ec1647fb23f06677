// The agent application: one object holding every service of a built workbench, and the builder
// that assembles it from a build request.
//
// build_agent_app runs synchronously on a worker of the blocking pool. It ends with an error in
// exactly three places (the agent core refusing to build, the session directory, the workspace
// registry); every other failure is a warning and leaves its feature empty. Nothing it starts in the
// background (connector connections, the default-connector task) runs before the last fatal step,
// so a failed build leaves nothing running.
//
// Members are shared handles: request handlers copy what they need and never reach a global. The
// object is immutable once built, except through the services' own locked state. Before the host
// drops an application it calls `shutdown`, which closes every connection of its connector hub (so
// a rebuild over the same mcp.json never runs a second copy of a stdio server) and ends its tasks.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/app/approvals/approval_registry.hpp"
#include "agent/app/connectors/connector_login.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/app_reply.hpp"
#include "agent/app/memory/memory_extraction.hpp"
#include "agent/app/memory/memory_methods.hpp"
#include "agent/app/models/model_resolver.hpp"
#include "agent/app/models/model_slot.hpp"
#include "agent/app/models/provider_services.hpp"
#include "agent/app/personas/expert_methods.hpp"
#include "agent/app/personas/persona_turn.hpp"
#include "agent/app/personas/team_methods.hpp"
#include "agent/app/portal/auth_state.hpp"
#include "agent/app/portal/data_auth_endpoint.hpp"
#include "agent/app/portal/pep_client.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "agent/app/sessions/held_retry.hpp"
#include "agent/app/skills/command_methods.hpp"
#include "agent/app/turn/context_usage_tool.hpp"
#include "agent/app/turn/session_methods.hpp"
#include "agent/app/turn/turn_driver.hpp"
#include "agent/app/workspaces/workspace_methods.hpp"
#include "agent/core/agent.hpp"
#include "agent/core/pending_forms.hpp"
#include "agent/core/pending_questions.hpp"
#include "agent/core/tool_registry.hpp"
#include "agent/model/chat_model.hpp"
#include "agent/office/doc_reader.hpp"
#include "agent/tools/code_run_state.hpp"
#include "agent/tools/escalate_tool.hpp"
#include "agent/tools/task_hub.hpp"
#include "base/async.hpp"

namespace agent {
class ApiKeyStore;
}

namespace agent::lsp {
class LspTool;
}

namespace agent::app {

class AgentHttpClients;
class AgentRegistry;
class ExpertRegistry;
class FileDialogHost;
class HooksService;
class Market;
class McpHub;
class SkillsHub;
class TeamRegistry;
class WorkspaceBrowser;
class WorkspaceRegistry;
class WsScopeStamp;

// The desktop behind the application's open dialogs, its file browsing and its opening of memory
// files in other applications; the agent host fills it from the shell layer. What is left empty
// answers that it cannot (no dialog shows, no file manager, "no desktop").
struct AgentDesktop {
  std::shared_ptr<FileDialogHost> dialogs;
  std::shared_ptr<WorkspaceBrowser> browser;  // folders and files in the file manager
  OpenWithDesktop open_with;                  // without a browser of its own it uses `browser`
  std::shared_ptr<OpenAppIconCache> icons;    // one for the process: it outlives every build
};

// The build request. The host passes the data directory and the model values it resolved; the
// builder falls back on the ZEL_AGENT_* environment only for what the request leaves out (the host
// itself sets no environment variable).
struct AgentAppConfig {
  AgentAppConfig(std::filesystem::path work_dir, std::filesystem::path data_dir,
                 std::shared_ptr<ChatModel> model);
  AgentAppConfig& set_portal_base_url(std::string url);

  std::filesystem::path work_dir;  // first work root until the workspace registry sets the roots
  // The folder of the default workspace when the workbench's `workdir` names one; its usual
  // folder under the data directory otherwise.
  std::optional<std::filesystem::path> default_workspace;
  std::filesystem::path data_dir;  // <root>; empty: ZEL_AGENT_DATA_DIR
  std::string tenant = "default";
  std::string user = "desktop-user";
  std::vector<std::string> roles;
  std::optional<std::string> system;  // default system text of new sessions
  std::optional<std::string> portal_base_url;
  std::optional<std::string> dataauth_base_url;
  std::optional<std::filesystem::path> aux_dir;  // handed on unchanged
  std::shared_ptr<ChatModel> model;              // the initial chat model
  // Approvals when no window answers them; null: the automatic policy.
  std::shared_ptr<ApprovalGate> approval_handler;
  bool register_enabled = true;
  bool ui_attached = false;  // approvals, questions and forms are answered by a window

  // The model values the host resolved (base URL, key, model name); none: ZEL_AGENT_MODEL_* and
  // the providers files, as the model configuration reads them.
  std::optional<ModelProviderConfig> model_config;
  // The model that reads screenshots; none: ZEL_AGENT_VISION_MODEL, then the default rules.
  std::optional<std::string> vision_model;

  // Where the build runs its work. `runtime` stands for the asynchronous runtime current on the
  // building thread: without it no warm-up, no background connection and no default-connector task
  // is started.
  std::optional<base::Executor> runtime;
  base::Executor blocking;  // the blocking pool; required
  // The API key store of the model providers; null: keys live nowhere (reads find none).
  std::shared_ptr<ApiKeyStore> keys;
  std::shared_ptr<SealKeyStore> seal_keys;  // protects the portal session file's tokens
  // The parent of the per-user provider directories; none: one shared directory for everybody.
  std::optional<std::filesystem::path> providers_user_root;
  // The connector hub's connection routine; empty: the real one.
  ConnectorConnect connect;
  // Starts the one-time default-connector installation on the runtime; empty: the real one.
  std::function<void(const base::Executor&, std::shared_ptr<Market>)> start_default_connectors;
  AgentDesktop desktop;
  // The limits of the child that reads PDF, OFD and Word documents (doc_read, attachments).
  office::DocReaderLimits doc_reader;
  // How many bytes of events the sessions may hold in memory while their logs cannot take them.
  std::size_t held_events_limit = kHeldEventsLimit;
  // How long after a failed write what the sessions hold is tried again (with `runtime` only).
  std::chrono::milliseconds held_retry_interval = kHeldRetryInterval;
};

struct AgentApp {
  // The constructor of the bus and the empty per-session registries; every other member is unset
  // until the builder fills it.
  AgentApp(std::shared_ptr<Agent> agent, std::shared_ptr<FileSessionStore> store, base::Executor runtime);
  AgentApp(const AgentApp&) = delete;
  AgentApp& operator=(const AgentApp&) = delete;
  ~AgentApp();

  // --- made by the constructor ---------------------------------------------------------------
  std::shared_ptr<Agent> agent;
  std::shared_ptr<FileSessionStore> file_store;  // the concrete store (sub-agent sink)
  std::shared_ptr<SessionStore> store;           // the same store as the interface
  EventBus bus;
  std::shared_ptr<ActiveTurns> active_turns;          // "active turns lock"
  std::shared_ptr<PendingDeleted> pending_deleted;    // "pending deleted lock"
  std::shared_ptr<PlanFlags> plan_flags;              // "plan flags lock"
  std::shared_ptr<SessionLocks> session_locks;        // "session locks lock"
  std::shared_ptr<PendingReceipts> pending_receipts;  // "pending receipts lock"
  std::shared_ptr<LiveLogs> live_logs;                // sessions whose send runs now
  std::shared_ptr<HeldRetry> held_retry;              // tries held events again; with a runtime only
  std::shared_ptr<WsScopeStamp> ws_scope_stamp;       // the trusted plug-ins of the last scope refresh

  // --- paths and settings --------------------------------------------------------------------
  std::optional<std::string> system;             // default system text of new sessions
  std::filesystem::path skills_dir;              // <data>/skills
  std::filesystem::path config_dir;              // <root>/config
  std::filesystem::path data_root;               // <root>
  std::optional<std::filesystem::path> aux_dir;  // opaque, from the request
  std::filesystem::path mcp_trust_file;          // <root>/security/workspace-mcp-trust-v1.json
  bool register_enabled = true;
  bool ui_attached = false;
  base::Executor runtime;                                  // where turns and background tasks run
  base::Executor blocking;                                 // the blocking pool
  office::DocReaderLimits doc_reader;                      // the document reader child's limits
  std::shared_ptr<office::DocReaderLane> doc_reader_lane;  // where doc_read's children run
  // How long a connector's loopback log-in waits for the browser's redirect.
  std::chrono::steady_clock::duration browser_login_limit = kBrowserLoginLimit;

  // The application's own HTTP clients, on `runtime`; ended at shutdown.
  std::shared_ptr<AgentHttpClients> http_clients;

  // --- identity, portal and data authorisation ----------------------------------------------
  std::shared_ptr<const ServiceEndpoint> portal;     // only with a portal base URL
  std::optional<std::filesystem::path> portal_auth;  // <root>/auth.json, with the portal
  std::optional<DataAuthClient> data_auth;           // only with a data-authorisation URL
  std::shared_ptr<SharedAuthIdentity> identity;      // the configured identity, with data_auth
  std::shared_ptr<AuthState> auth;                   // log-in state and the logout hooks

  // --- agent core and its tools --------------------------------------------------------------
  ToolRegistry tools;                                        // shared with the agent and the connector hub
  PendingQuestions questions;                                // the agent's question registry
  PendingForms forms;                                        // the agent's form registry
  std::shared_ptr<ApprovalRegistry> approvals;               // only when ui_attached
  std::shared_ptr<CodeRunState> kernels;                     // the code kernel pool
  std::shared_ptr<ModelSlot> model_slot;                     // holds the current chat model
  std::shared_ptr<ModelResolver> subagent_models;            // the sub-agent model source
  std::shared_ptr<TaskHub> tasks;                            // the sub-agent task runner
  std::shared_ptr<ContextUsageCell> context_usage;           // late-bound cell of get_context_usage
  std::shared_ptr<ContextUsageSource> context_usage_source;  // what the cell reads; kept alive here
  std::shared_ptr<EscalateTool> escalation;                  // the escalate tool, its sink late-bound
  std::shared_ptr<lsp::LspTool> lsp;                         // language servers, ended at shutdown
  std::shared_ptr<const ProviderModelLookup> model_lookup;   // what the sub-agent model source asks

  // --- registries and hubs -------------------------------------------------------------------
  std::shared_ptr<WorkspaceRegistry> workspaces;
  std::shared_ptr<AgentRegistry> agents;
  std::shared_ptr<SkillsHub> skills;
  std::shared_ptr<ExpertRegistry> experts;
  std::shared_ptr<TeamRegistry> teams;
  std::shared_ptr<McpHub> hub;                          // the connector hub
  std::shared_ptr<Market> market;                       // plug-in and expert market
  std::shared_ptr<HooksService> hooks;                  // the hook dispatcher (also the agent's turn hooks)
  std::shared_ptr<MemoryExtraction> memory_extraction;  // "memory extraction lock"
  std::shared_ptr<const PersonaResolver> personas;      // session personas (experts, teams)

  // --- service inputs of the request handlers, filled by the builder ------------------------
  std::shared_ptr<const DriverServices> driver;  // sends, turns, slash commands, sub-agent results
  ProviderServices providers;                    // model providers and the model slot
  SessionMethodServices session_methods;         // session list, delete, cancel, pending items
  WorkspaceServices workspace_methods;           // workspace registry methods
  ExpertServices expert_methods;                 // expert registry methods
  TeamServices team_methods;                     // team registry methods
  CommandServices command_methods;               // user and plug-in commands
  MemoryServices memory_methods;                 // memory files
  std::function<void()> team_registry_refresh;   // runtime team agents from the team registry
  std::shared_ptr<FileDialogHost> dialogs;       // the host's open dialogs; none: no dialog shows

  // Closes every connection of the connector hub, ends the application's background tasks and
  // its HTTP clients, and tries once more to write the events the sessions hold (what stays held
  // is logged; a store opened again over the folder in this process finds it); the host awaits it
  // before it drops the application. Idempotent.
  boost::asio::awaitable<void> shutdown();
};

// Builds the application. Errors: AppErrorKind::Agent with the core's text, AppErrorKind::Io from
// the session store or the workspace registry.
AppResult<std::shared_ptr<AgentApp>> build_agent_app(AgentAppConfig config);

}  // namespace agent::app
