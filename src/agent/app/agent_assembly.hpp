// The agent of the application and what it is assembled from: the configured identity and the
// authorisation gate, the process-wide memory write gate, the guard chain, the policy, the tool
// registry with the services its tools hold (in registration order), the approval service and the two
// registries through which a turn waits for the user. Each function is one step of the build, in the order
// the builder runs them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/approvals/approval_registry.hpp"
#include "agent/app/core/app_reply.hpp"
#include "agent/app/core/data_layout.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/models/model_resolver.hpp"
#include "agent/app/models/model_slot.hpp"
#include "agent/app/models/provider_reads.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/portal/data_auth_endpoint.hpp"
#include "agent/app/portal/pep_client.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/app/turn/context_usage_tool.hpp"
#include "agent/browser/vision_step.hpp"
#include "agent/core/agent.hpp"
#include "agent/core/pending_forms.hpp"
#include "agent/core/pending_questions.hpp"
#include "agent/core/tool_registry.hpp"
#include "agent/tools/code_run_state.hpp"
#include "agent/tools/escalate_tool.hpp"
#include "agent/tools/task_hub.hpp"
#include "base/async.hpp"

namespace agent::lsp {
class LspTool;
}
namespace agent::office {
class DocReaderLane;
}

namespace agent::app {

class AgentHttpClients;
class WorkspaceRunFileOwners;
struct AgentAppConfig;

inline constexpr std::uint64_t kAgentStepLimit = 500;
inline constexpr std::uint64_t kSubagentDepthLimit = 2;

// Everything made before the agent is built; the builder moves what it keeps into the application.
struct AgentAssembly {
  std::shared_ptr<AgentHttpClients> http_clients;  // the application's own, on its runtime
  std::shared_ptr<SharedAuthIdentity> identity;    // only with a data-authorisation service
  std::optional<DataAuthClient> data_auth;
  GuardList guards;
  std::shared_ptr<WorkspaceRunFileOwners> run_file_owners;  // the run-file guard's, attached late
  AgentPolicy policy;
  ToolRegistry tools;
  std::shared_ptr<ExpertRegistry> experts;
  std::shared_ptr<TeamRegistry> teams;
  PendingQuestions questions;
  PendingForms forms;
  std::shared_ptr<EscalateTool> escalation;
  std::shared_ptr<ContextUsageCell> context_usage;
  std::shared_ptr<CodeRunState> kernels;
  std::vector<std::function<void()>> cleanup;  // joins the logout hooks
  std::shared_ptr<ModelSlot> model_slot;
  std::shared_ptr<AgentRegistry> agents;
  std::shared_ptr<ModelResolver> subagent_models;
  std::shared_ptr<TaskHub> tasks;
  std::shared_ptr<lsp::LspTool> lsp;
  std::shared_ptr<office::DocReaderLane> doc_reader_lane;  // doc_read's reader children
  std::shared_ptr<ApprovalRegistry> approvals;             // only when a window answers approvals
  std::shared_ptr<ApprovalGate> approval_service;
};

// Steps 1 to 4: the application's HTTP clients, identity and gate (the data-authorisation warm-up runs to its
// end on `runtime` when there is one), the memory write gate over `<root>`, the application's own places
// (app_place_list.hpp), the guard chain and the policy.
void assemble_identity_and_guards(AgentAssembly& out, const AgentAppConfig& config, const DataLayout& layout);

// Step 5: the tools in registration order with the services they hold. `model_config` answers the
// model configuration in use when asked (none: nothing configured; a failure: its key cannot be
// had now, and why); the vision endpoint of each computer_use call derives from what it answers
// as the call starts.
void assemble_tools(AgentAssembly& out, const AgentAppConfig& config, const DataLayout& layout,
                    std::shared_ptr<SkillsHub> skills, std::function<ModelConfigInUse()> model_config);

// Step 6: the approval registry (300 s) when a window answers approvals, else the request's handler
// (the automatic policy when it has none).
void assemble_approval_service(AgentAssembly& out, const AgentAppConfig& config);

// Step 7: the agent over the slot model; the core's refusal is AppErrorKind::Agent with its text.
// The task runner then holds the agent weakly.
AppResult<std::shared_ptr<Agent>> assemble_agent(AgentAssembly& in);

// The vision endpoint of `computer_use`: the model configuration's base URL and key with the model
// the request names, else the one the environment and the default rules choose; none without a
// configuration.
std::optional<VisionConfig> vision_config_for(const std::optional<ModelProviderConfig>& model_config,
                                              const std::optional<std::string>& requested_model);

}  // namespace agent::app
