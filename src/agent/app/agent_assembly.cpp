/*
 * Fills an AgentAssembly step by step and builds the agent from it. Identity, gate, guards and
 * policy come first, then the tools with the services they hold, then the approval service;
 * assemble_agent hands these to AgentBuilder and gives the finished agent back to the task runner.
 * The first step also sets two process-wide values, the memory write gate and the application's
 * places. assemble_agent reads the model slot and task runner that assemble_tools makes, so it
 * must run after it.
 */
#include "agent/app/agent_assembly.hpp"

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/app_callbacks.hpp"
#include "agent/app/core/app_place_list.hpp"
#include "agent/app/core/http_clients.hpp"
#include "agent/app/personas/expert_save_tool.hpp"
#include "agent/app/personas/team_save_tool.hpp"
#include "agent/app/skills/skill_tools.hpp"
#include "agent/app/turn/context_usage_tool.hpp"
#include "agent/browser/browser_do_tool.hpp"
#include "agent/browser/computer_use_tool.hpp"
#include "agent/browser/page_tools.hpp"
#include "agent/core/ask_user.hpp"
#include "agent/core/exit_plan.hpp"
#include "agent/core/form_card.hpp"
#include "agent/lsp/lsp_tool.hpp"
#include "agent/office/doc_read_tool.hpp"
#include "agent/office/office_write_tools.hpp"
#include "agent/tools/builtin_registry.hpp"
#include "agent/tools/code_run_tool.hpp"
#include "agent/tools/task_tool.hpp"
#include "agent/web/net_guard.hpp"
#include "agent/web/web_fetch_tool.hpp"
#include "base/paths.hpp"

#include "agent/app/workspaces/run_file_owners.hpp"

namespace agent::app {

// Without a data-authorisation URL the gate stays allow_all_authorizer and out.identity and
// out.data_auth stay unset; the auth guard still heads the chain.
void assemble_identity_and_guards(AgentAssembly& out, const AgentAppConfig& config,
                                  const DataLayout& layout) {
  const CallerIdentity configured{config.tenant, config.user, config.roles};
  out.http_clients = std::make_shared<AgentHttpClients>(config.runtime ? *config.runtime : config.blocking);
  std::shared_ptr<Authorizer> gate = allow_all_authorizer();
  if (config.dataauth_base_url) {
    std::optional<boost::asio::any_io_executor> runtime;
    if (config.runtime) runtime = *config.runtime;
    // The shared client is asked for only with a runtime, and failing to get it does not end the
    // build: http is then passed on as null.
    std::shared_ptr<net::HttpClient> http;
    if (config.runtime)
      if (auto shared = out.http_clients->shared_http_client()) http = *shared;
    DataAuthClient client = dataauth_client_new(*config.dataauth_base_url, config.tenant, config.user,
                                                /*deny_on_failure=*/true, std::move(http), runtime);
    // The building thread is a blocking worker, so it may wait for the runtime in place.
    if (config.runtime)
      boost::asio::co_spawn(*config.runtime, pep_cache_warm_up(client, configured), boost::asio::use_future)
          .get();
    out.identity = std::make_shared<SharedAuthIdentity>(configured);
    // The gate takes its copy of the client before the next line moves the original away; in the
    // other order it would get a moved-from object.
    gate = data_access_gate(out.identity, client);
    out.data_auth = std::move(client);
  }
  set_memory_write_gate(memory_path_check_callback(layout.root));
  std::optional<std::filesystem::path> app_data;
  if (auto dir = base::app_data_dir_path()) app_data = std::move(*dir);
  std::optional<std::filesystem::path> home;
  // An empty HOME counts as unset, so no empty path reaches app_place_list.
  if (const char* value = std::getenv("HOME"); value && *value) home = std::filesystem::path(value);
  set_app_places(app_place_list(layout, app_data, home));

  out.guards = GuardList{};
  out.run_file_owners =
      std::make_shared<WorkspaceRunFileOwners>(layout.hook_trust_file, layout.mcp_trust_file,
                                               layout.hooks_file, layout.mcp_file);
  // The run-file guard comes before the guards whose approval a policy may grant unasked.
  out.guards.add(auth_guard(std::move(gate)))
      .add(plan_mode_guard())
      .add(run_file_guard(out.run_file_owners))
      .add(high_risk_guard())
      .add(workspace_write_guard())
      .add(approval_guard());

  out.policy = AgentPolicy{};
  out.policy.roots = {config.work_dir};
  out.policy.identity = configured;
  out.policy.max_steps = kAgentStepLimit;
}

// The request's model replaces only the model name; base URL and key still come from the
// configuration. With a configuration for model A and a request for B, the result is A's URL and
// key with B. If either is absent, vision_config_from_model decides, and a request without a
// configuration is not used.
std::optional<VisionConfig> vision_config_for(const std::optional<ModelProviderConfig>& model_config,
                                              const std::optional<std::string>& requested_model) {
  if (!model_config || !requested_model) return vision_config_from_model(model_config);
  return VisionConfig{model_config->base_url, model_config->api_key, *requested_model};
}

void assemble_tools(AgentAssembly& out, const AgentAppConfig& config, const DataLayout& layout,
                    std::shared_ptr<SkillsHub> skills, std::function<ModelConfigInUse()> model_config) {
  // This assignment replaces the whole registry, so every registration has to follow it.
  out.tools = builtin_tool_registry(config.blocking);
  out.tools.register_tool(std::make_shared<LoadSkillTool>(skills));
  out.tools.register_tool(std::make_shared<SaveSkillTool>(skills));

  out.experts = std::make_shared<ExpertRegistry>(layout.experts);
  out.tools.register_tool(std::make_shared<SaveExpertTool>(out.experts));
  out.teams = std::make_shared<TeamRegistry>(layout.teams);
  out.tools.register_tool(std::make_shared<SaveTeamTool>(out.teams));

  // The registries are replaced before EscalateTool is given out.questions below, and
  // assemble_agent later passes the same members to the agent. Replacing them after the tool is
  // made could leave the tool and the agent with different timeouts.
  if (config.ui_attached) {
    out.questions = PendingQuestions::with_timeout(PendingQuestions::kAttendedTimeout);
    out.forms = PendingForms::with_timeout(PendingQuestions::kAttendedTimeout);
  }
  out.tools.register_tool(std::make_shared<AskUserTool>());
  out.tools.register_tool(std::make_shared<FormCardTool>());
  out.tools.register_tool(std::make_shared<ExitPlanTool>());
  out.escalation = std::make_shared<EscalateTool>(out.questions);
  out.tools.register_tool(out.escalation);
  out.context_usage = std::make_shared<ContextUsageCell>();
  out.tools.register_tool(std::make_shared<ContextUsageTool>(out.context_usage));

  out.kernels = code_run_state_new();
  out.tools.register_tool(std::make_shared<CodeRunTool>(out.kernels));
  // The clean-up captures the shared pool, so the pool lives at least as long as the stored
  // callback.
  out.cleanup.push_back(kernel_pool_cleanup(out.kernels));

  // The slot comes before the resolver that is built over it, and the agent table before the task
  // tool that takes its handle. The task runner has no agent yet: the agent needs the finished
  // tool registry first, and assemble_agent closes that loop.
  out.model_slot = std::make_shared<ModelSlot>(config.model);
  out.agents = load_agents_file(layout.root);
  out.subagent_models = std::make_shared<ModelResolver>(out.model_slot);
  out.tasks = TaskHub::create(kSubagentDepthLimit);
  auto task = std::make_shared<TaskTool>(out.tasks, out.agents->agent_specs_handle(), out.subagent_models);
  task->set_rules(task_prompt_provider(layout.config));
  out.tools.register_tool(std::move(task));

  // The tool is kept in the assembly as well as in the registry, so its language servers can still
  // be reached at shutdown.
  out.lsp = std::make_shared<lsp::LspTool>(layout.lsp_file);
  out.tools.register_tool(out.lsp);

  out.doc_reader_lane = std::make_shared<office::DocReaderLane>();
  out.tools.register_tool(
      std::make_shared<office::DocReadTool>(config.blocking, config.doc_reader, out.doc_reader_lane));
  out.tools.register_tool(std::make_shared<office::XlsxWriteTool>(config.blocking));
  out.tools.register_tool(std::make_shared<office::PptxWriteTool>(config.blocking));

  // Each tool reads the private-network switch for itself.
  out.tools.register_tool(std::make_shared<WebFetchTool>(net_allow_private()));
  out.tools.register_tool(std::make_shared<BrowserReadTool>(net_allow_private()));
  out.tools.register_tool(std::make_shared<BrowserScreenshotTool>(net_allow_private()));
  out.tools.register_tool(std::make_shared<BrowserDoTool>(net_allow_private()));

  // The vision endpoint follows the model in use: each call asks for it as it starts.
  VisionSource vision = [model_config = std::move(model_config),
                         requested = config.vision_model]() -> VisionEndpoint {
    // A failed lookup is returned as an error, while a configuration that is merely absent goes on
    // to vision_config_for. The caller can thus tell a key that cannot be had now from nothing
    // being configured.
    ModelConfigInUse in_use = model_config();
    if (!in_use) return std::unexpected(std::move(in_use.error()));
    return vision_config_for(*in_use, requested);
  };
  out.tools.register_tool(
      std::make_shared<ComputerUseTool>(std::move(vision), NetGuard(net_allow_private())));
}

// With a window, approvals and approval_service are the same object, so what answers a request
// reaches the registry the agent waits on, and the request's own approval_handler is not
// consulted. Without one, approvals stays null.
void assemble_approval_service(AgentAssembly& out, const AgentAppConfig& config) {
  if (config.ui_attached) {
    out.approvals = std::make_shared<ApprovalRegistry>(kApprovalTimeout);
    out.approval_service = out.approvals;
    return;
  }
  out.approval_service = config.approval_handler ? config.approval_handler : default_approval_gate();
}

// The members are passed without being moved, so the assembly still holds them afterwards. The
// model goes in as a handle on the slot rather than as the model itself, which lets the slot's
// model change without a new agent.
AppResult<std::shared_ptr<Agent>> assemble_agent(AgentAssembly& in) {
  auto built = AgentBuilder{}
                   .with_model(std::make_shared<ModelSlotHandle>(in.model_slot))
                   .with_tools(in.tools)
                   .with_guards(in.guards)
                   .with_approvals(in.approval_service)
                   .with_questions(in.questions)
                   .with_forms(in.forms)
                   .with_policy(in.policy)
                   .build();
  if (!built) return std::unexpected(agent_build_error(built.error()));
  // Reached only after a successful build; on an error the task runner is left without an agent. A
  // strong reference here would form a cycle from the agent through its tools and the task runner
  // back to the agent.
  in.tasks->set_agent(*built);
  return *built;
}

}  // namespace agent::app
