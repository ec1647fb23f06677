#include "agent/app/app_service_inputs.hpp"

#include <set>
#include "agent/app/agent_app.hpp"

#include "agent/app/app_scope_inputs.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/canonical_path.hpp"
#include "agent/app/hooks/hooks_service.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_install_records.hpp"
#include "agent/app/market/plugin_mentions.hpp"
#include "agent/app/market/plugin_refresh.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/models/demo_model.hpp"
#include "agent/app/models/provider_reads.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/persona_turn.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/personas/team_runtime.hpp"
#include "agent/app/sessions/context_usage.hpp"
#include "agent/app/skills/command_files.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/app/turn/input_prep.hpp"
#include "agent/app/turn/subagent_delivery.hpp"
#include "agent/app/turn/system_prompt_inputs.hpp"
#include "agent/app/workbench/slash_menu.hpp"
#include "agent/app/workspaces/workspace_equipment.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "agent/core/extractions.hpp"
#include "base/background.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace app_service_inputs_detail {

// The turn's start of a memory extraction, over the application's extraction and the model new
// turns use (read from the slot at each start, so a switch applies from the next turn). The offline
// demo model stands for "no model configured": it extracts nothing.
class ExtractionStart final : public MemoryExtractionStart {
 public:
  ExtractionStart(std::shared_ptr<MemoryExtraction> extraction, ProviderServices providers,
                  base::Executor blocking)
      : extraction_(std::move(extraction)),
        providers_(std::move(providers)),
        blocking_(std::move(blocking)) {}

  void run_memory_extraction(std::string session_id, std::optional<std::string> workspace_id,
                             std::uint64_t up_to_seq) override {
    // The extraction reads the store and the file system: it runs on the blocking pool.
    base::start_job(
        blocking_, "memory extraction start",
        [extraction = extraction_, providers = providers_, session_id = std::move(session_id),
         workspace_id = std::move(workspace_id), up_to_seq] {
          std::shared_ptr<ChatModel> model = providers.slot ? model_slot_get(*providers.slot) : nullptr;
          if (dynamic_cast<const DemoModel*>(model.get())) model.reset();
          extraction->run_memory_extraction(session_id, workspace_id, up_to_seq, std::move(model));
        });
  }

 private:
  std::shared_ptr<MemoryExtraction> extraction_;
  ProviderServices providers_;
  base::Executor blocking_;
};

// The get_context_usage tool's source: the driver's context estimate.
class ContextUsageOfApp final : public ContextUsageSource {
 public:
  explicit ContextUsageOfApp(ContextUsageServices services) : services_(std::move(services)) {}
  AppResult<base::Json> get_context_usage(std::string_view session_id) override {
    return app::get_context_usage(services_, session_id);
  }

 private:
  ContextUsageServices services_;
};

// The custom and plug-in commands of the application: the command methods and the turn's slash
// commands read the same folders.
CommandServices command_services(const AgentApp& app, const std::optional<std::filesystem::path>& home) {
  CommandServices commands;
  commands.locations = user_commands_locations(app.data_root, home);
  commands.installed_plugins = [market = app.market] { return installed_plugin_list(*market); };
  commands.workspace_plugins = [market = app.market](const std::filesystem::path& root) {
    return trusted_ws_plugin_dirs(*market, root);
  };
  return commands;
}

}  // namespace app_service_inputs_detail

namespace asi = app_service_inputs_detail;

void wire_service_inputs(AgentApp& app, const std::optional<std::filesystem::path>& home) {
  const ProviderServices& providers = app.providers;
  // The application's tools, sorted by name, as the turn's helpers read them.
  auto tool_specs = [tools = app.tools] { return tools.list_tool_specs(); };
  auto model_limits = [providers] { return active_model_limits(providers); };
  auto team_refresh = app_team_registry_refresh(app);
  app.team_registry_refresh = team_refresh;

  // The sub-agent model source asks the provider service for a named provider.
  app.model_lookup = std::make_shared<const ProviderServiceLookup>(providers);
  set_resolver_app(*app.subagent_models, app.model_lookup);

  // Session personas.
  PersonaServices personas;
  personas.experts = app.experts;
  personas.teams = app.teams;
  personas.agents = app.agents;
  personas.session_persona = [store = app.store](std::string_view id) -> std::optional<std::string> {
    auto meta = store->load_meta(id);
    if (!meta || !*meta) return std::nullopt;
    return (*meta)->persona;
  };
  personas.session_workspace = [store = app.store, workspaces = app.workspaces](
                                   std::string_view id) -> std::optional<RegisteredWorkspaceRoot> {
    auto entry = session_workspace_entry(workspaces.get(), *store, id);
    if (!entry) return std::nullopt;
    return RegisteredWorkspaceRoot{canonical_path_string(entry->path), entry->path};
  };
  personas.tool_specs = tool_specs;
  personas.provider_model = [providers](std::string_view id) -> AppResult<std::shared_ptr<ChatModel>> {
    auto model = provider_lookup(providers, id);
    if (!model) return std::unexpected(provider_refusal(std::move(model.error())));
    return *model;
  };
  // A turn loses the tools of workspace connectors of other workspaces (all of them without a
  // workspace of its own): a persona's list is narrowed, and no list becomes the visible tools.
  personas.restrict_tools_to_workspace = [hub = app.hub, store = app.store, workspaces = app.workspaces,
                                          tool_specs](std::string_view id, NameList& tools) {
    if (!hub || !hub->has_workspace_connectors()) return;
    auto entry = session_workspace_entry(workspaces.get(), *store, id);
    std::optional<std::string> root;
    if (entry) root = entry->path.string();
    const std::vector<ToolSpec> specs = tool_specs();
    const std::vector<std::string> names = workspace_visible_tool_names(
        specs, root, [&hub](std::string_view name, const std::optional<std::string>& workspace) {
          return !hub->tool_visible_in_workspace(name, workspace);
        });
    if (names.size() == specs.size()) return;
    const std::set<std::string, std::less<>> visible(names.begin(), names.end());
    std::vector<std::string> kept;
    if (!tools) {
      kept.assign(visible.begin(), visible.end());
    } else {
      for (const auto& name : *tools)
        if (visible.contains(name)) kept.push_back(name);
    }
    tools = make_name_list(std::move(kept));
  };
  app.personas = std::make_shared<const PersonaResolver>(std::move(personas));

  // Memory extraction.
  ExtractionServices extraction;
  extraction.data_root = app.data_root;
  extraction.store = app.store;
  extraction.tools = app.tools;
  extraction.runtime = app.runtime;
  extraction.blocking_pool = app.blocking;
  app.memory_extraction = std::make_shared<MemoryExtraction>(std::move(extraction));

  // The prompt of every session.
  PromptServices prompt;
  prompt.base_prompt = app.system;
  prompt.data_root = app.data_root;
  prompt.workspaces = app.workspaces;
  prompt.sessions = app.store;
  prompt.skills = app.skills;
  prompt.personas = app.personas;
  prompt.experts = app.experts;
  prompt.connector_status = [hub = app.hub](std::string_view name) -> std::optional<base::Json> {
    for (const auto& view : hub->list_connector_views())
      if (view.contains("name") && view.at("name") == name && view.contains("status"))
        return view.at("status");
    return std::nullopt;
  };

  auto driver = std::make_shared<DriverServices>();
  TurnServices& turn = driver->turn;
  turn.agent = app.agent;
  turn.store = app.store;
  turn.bus = app.bus;
  turn.model_slot = app.model_slot;
  turn.personas = app.personas;
  turn.team_registry_refresh = team_refresh;
  turn.prompt = std::make_shared<const SystemPromptInputs>(system_prompt_inputs(std::move(prompt)));
  turn.hooks = app.hooks;
  turn.plugin_reminder = [market = app.market](std::string_view input) -> std::optional<std::string> {
    std::string reminder = plugin_reminder_for_input(*market, input);
    if (reminder.empty()) return std::nullopt;
    return reminder;
  };
  turn.workspaces = app.workspaces;
  turn.skills = app.skills;
  turn.data_root = app.data_root;
  turn.plan_flags = app.plan_flags;
  turn.pending_deleted = app.pending_deleted;
  turn.session_locks = app.session_locks;
  turn.memory = std::make_shared<asi::ExtractionStart>(app.memory_extraction, providers, app.blocking);
  driver->active_turns = app.active_turns;
  driver->pending_receipts = app.pending_receipts;
  driver->live_logs = app.live_logs;
  driver->compaction.model = std::make_shared<ModelSlotHandle>(app.model_slot);
  driver->compaction.model_limits = model_limits;
  driver->context.sessions = app.store;
  driver->context.tool_tokens = [tools = app.tools] { return tools.tool_definitions_tokens(); };
  driver->context.model_limits = model_limits;
  driver->auto_compact = [providers] { return auto_compact_enabled(providers); };
  driver->system = app.system;
  driver->blocking = app.blocking;
  driver->attachments.root = app.data_root;
  driver->attachments.accepts_images = [providers] { return active_model_accepts_images(providers); };
  driver->attachments.reader = app.doc_reader;
  driver->attachments.lane = app.doc_reader_lane;
  InputSources& input = driver->input;
  input.store = app.store;
  input.bus = app.bus;
  input.plan_flags = app.plan_flags;
  input.pending_deleted = app.pending_deleted;
  input.compaction = driver->compaction;
  input.workspace_root = [store = app.store,
                          workspaces = app.workspaces](std::string_view id) -> WorkspaceRoot {
    auto own = session_workspace_root(workspaces.get(), *store, id);
    if (own && *own) return *own;
    return selected_workspace_root(workspaces.get());
  };
  // The custom commands the slash menu offers: switched-off ones and the built-in names left out.
  input.commands = [locations = std::optional(user_commands_locations(app.data_root, home))](
                       const WorkspaceRoot& ws) { return user_commands_snapshot(locations, ws); };
  input.agent_specs = [agents = app.agents] { return agents->agent_specs_snapshot(); };
  input.skill_exists = [skills = app.skills](std::string_view name, const WorkspaceRoot& ws,
                                             std::string_view session_id) {
    return skills->skill_body_for_call(name, ws, std::string(session_id)).has_value();
  };
  input.mcp_prompt = mcp_prompt_source(app.hub);
  // Plug-in commands under the names the slash menu offers them by; a body gets its plug-in's
  // stored settings.
  input.plugin_commands = [commands = asi::command_services(app, home), skills = app.skills,
                           agents = app.agents](const WorkspaceRoot& ws) {
    return plugin_commands_for_session(commands, skills.get(), agents->agent_specs_snapshot(), ws);
  };
  input.plugin_body = [market = app.market](const PluginCommand& command) {
    return substitute_user_config(command.body, read_plugin_config(*market, command.plugin));
  };
  // The sub-agents the session's turn may hand work to: the list its persona resolves to.
  input.delegable = [weak = std::weak_ptr<const PersonaResolver>(app.personas)](std::string_view id) {
    const std::shared_ptr<const PersonaResolver> personas = weak.lock();
    if (!personas) return std::vector<std::string>{};
    const NameList subagents = personas->persona_resolve_for_turn(id).subagents;
    return subagents ? *subagents : std::vector<std::string>{};
  };
  app.driver = driver;

  // The late-bound cells: sub-agent results and escalations reach sessions through the driver,
  // get_context_usage reads the driver's estimate.
  install_subagent_delivery(driver, *app.tasks, app.escalation.get());
  auto usage = std::make_shared<asi::ContextUsageOfApp>(driver->context);
  app.context_usage_source = usage;
  app.context_usage->fill(usage);

  // The method services.
  SessionMethodServices& sessions = app.session_methods;
  sessions.store = app.store;
  sessions.active_turns = app.active_turns;
  sessions.session_locks = app.session_locks;
  sessions.pending_deleted = app.pending_deleted;
  sessions.plan_flags = app.plan_flags;
  sessions.pending_receipts = app.pending_receipts;
  sessions.approvals = app.approvals;
  sessions.questions = app.questions;
  sessions.tasks = app.tasks;
  sessions.memory_session_deleted = [extraction = app.memory_extraction](std::string_view id) {
    extraction->session_deleted(id);
  };
  sessions.data_root = app.data_root;
  sessions.creation.store = app.store;
  sessions.creation.system = app.system;
  sessions.creation.workspaces = app.workspaces;
  // A persona named at a session's start or bound later is looked up as its turns will look it up; a
  // profile with a blank name counts as absent. The resolver is held weakly: it holds the connector
  // hub, which must go with the application.
  sessions.creation.persona_name = [weak = std::weak_ptr<const PersonaResolver>(app.personas)](
                                       const PersonaRef& ref,
                                       std::string_view session_id) -> AppResult<std::optional<std::string>> {
    const std::shared_ptr<const PersonaResolver> personas = weak.lock();
    if (!personas) return std::nullopt;
    std::optional<std::string> name;
    if (ref.kind == PersonaKind::Team) {
      auto found = personas->find_team_for_session(session_id, ref.id, ref.layer);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) name = std::move((*found)->first.name);
    } else {
      auto found = personas->find_expert_for_session(session_id, ref.id, ref.layer);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) name = std::move((*found)->name);
    }
    if (name && base::trim_unicode_space(*name).empty()) name.reset();
    return name;
  };

  app.workspace_methods.registry = app.workspaces;
  app.workspace_methods.agent = app.agent;
  app.workspace_methods.sessions = app.store;

  // Installed plug-ins and the market an item came from, both read from the market's install records
  // at the call.
  const auto install_info = [market = std::weak_ptr<Market>(app.market)](
                                std::string_view type, std::string_view id) -> std::optional<std::string> {
    const auto held = market.lock();
    return held ? market_install_info(*held, type, id) : std::nullopt;
  };
  app.expert_methods.registry = app.experts;
  app.expert_methods.market_install_info = install_info;
  app.expert_methods.installed_plugin_names = [market = std::weak_ptr<Market>(app.market)] {
    std::vector<std::string> names;
    if (const auto held = market.lock())
      for (auto& [name, enabled] : installed_plugin_states(load_installed_records(*held)))
        names.push_back(std::move(name));
    return names;
  };
  app.expert_methods.team_registry_refresh = team_refresh;
  app.expert_methods.workspace_expert_listing = [workspaces = app.workspaces, experts = app.experts] {
    WsScopeServices listing;
    listing.workspaces = workspaces;
    listing.experts = experts;
    return ws_scope_expert_groups(listing);
  };

  app.team_methods.teams = app.teams;
  app.team_methods.experts = app.experts;
  app.team_methods.agents = app.agents;
  app.team_methods.market_install_info = install_info;
  app.team_methods.resolve_workspace = [workspaces = app.workspaces](std::string_view ws_root) {
    return resolve_registered_workspace(workspaces.get(), ws_root);
  };
  app.team_methods.canonical_root = [](const std::filesystem::path& root) {
    return canonical_path_string(root);
  };

  app.command_methods = asi::command_services(app, home);

  app.memory_methods.data_root = app.data_root;
  app.memory_methods.registry = app.workspaces;
}

}  // namespace agent::app
