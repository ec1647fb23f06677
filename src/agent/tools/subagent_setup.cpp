#include "agent/tools/subagent_setup.hpp"

#include <algorithm>

#include "agent/core/tool_selection.hpp"

namespace agent {

namespace subagent_setup_detail {

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The profile's allow list, or null when it selects otherwise.
const std::vector<std::string>* allow_names(const ToolSelection& selection) {
  const auto* allow = std::get_if<ToolSelection::Allow>(&selection);
  return allow ? &allow->names : nullptr;
}

const std::vector<std::string>* deny_names(const ToolSelection& selection) {
  const auto* deny = std::get_if<ToolSelection::Deny>(&selection);
  return deny ? &deny->names : nullptr;
}

}  // namespace subagent_setup_detail

std::vector<std::string> subagent_tool_names(const std::vector<ToolSpec>& parent_specs,
                                             const NameList& admitted, const AgentSpec& profile) {
  using namespace subagent_setup_detail;
  const std::vector<std::string> kept = admitted_tool_names(parent_specs, admitted);
  const auto* allow = allow_names(profile.tools);
  const auto* deny = deny_names(profile.tools);
  std::vector<std::string> names;
  for (const std::string& name : kept) {
    if (allow && !holds(*allow, name)) continue;
    if (deny && holds(*deny, name)) continue;
    names.push_back(name);
  }
  for (const std::string& key : connector_group_keys(profile.mcp_groups)) {
    for (const ToolSpec& spec : parent_specs) {
      if (spec.traits.group == key && !holds(names, spec.name)) names.push_back(spec.name);
    }
  }
  const bool task_granted = profile.task_grant || (allow && holds(*allow, "task"));
  std::erase_if(names, [&](const std::string& name) {
    return name == "ask_user" || name == "exit_plan" || (name == "task" && !task_granted);
  });
  const bool escalate_denied = deny && holds(*deny, "escalate");
  if (holds(kept, "escalate") && !escalate_denied && !holds(names, "escalate"))
    names.emplace_back("escalate");
  return names;
}

ToolRegistry subagent_tool_set(const ToolRegistry& parent, const NameList& admitted,
                               const AgentSpec& profile) {
  ToolRegistry registry = tool_registry_new();
  for (const std::string& name : subagent_tool_names(parent.list_tool_specs(), admitted, profile)) {
    if (auto tool = parent.get_tool(name)) registry.register_tool(std::move(tool));
  }
  return registry;
}

std::expected<std::shared_ptr<Agent>, AgentError> build_subagent(const Agent& parent,
                                                                 std::shared_ptr<ChatModel> model,
                                                                 ToolRegistry tools) {
  auto built = AgentBuilder{}
                   .with_model(std::move(model))
                   .with_tools(std::move(tools))
                   .with_guards(parent.guards())
                   .with_approvals(parent.approval_gate())
                   .with_questions(parent.questions())
                   .with_policy(parent.policy_snapshot())
                   .build();
  if (!built) return built;
  if (auto templates = parent.form_templates()) (*built)->set_form_templates(std::move(templates));
  return built;
}

}  // namespace agent
