#include "agent/app/workbench/policy_methods.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/core/set_aside_note.hpp"
#include "agent/app/models/agent_view.hpp"
#include "agent/app/models/plugin_agents_view.hpp"
#include "agent/app/workspaces/list_views.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace policy_methods_detail {

inline constexpr base::Logger kPolicyLog{"agent::app::policy"};

AppResult<AgentRegistry*> registry_or_err(AgentRegistry* registry) {
  if (!registry) return std::unexpected(AppError{AppErrorKind::BadRequest, "子智能体功能未就绪，请重启应用"});
  return registry;
}

}  // namespace policy_methods_detail

std::string_view approval_policy_log_name(ApprovalPolicy policy) {
  switch (policy) {
    case ApprovalPolicy::Never:
      return "Never";
    case ApprovalPolicy::OnRequest:
      return "OnRequest";
    case ApprovalPolicy::UnlessTrusted:
      return "UnlessTrusted";
    case ApprovalPolicy::Auto:
      return "Auto";
    case ApprovalPolicy::Full:
      return "Full";
  }
  return "OnRequest";
}

base::Json list_agents(const AgentRegistry* registry, const std::optional<std::string>& ws_root) {
  base::Json out = base::Json::object();
  if (!registry) {
    out["builtin"] = base::Json::array();
    out["custom"] = base::Json::array();
    out["plugin"] = base::Json::object();
    out["workspace"] = base::Json::array();
    return out;
  }
  out["builtin"] = builtin_agent_rows(registry->agent_specs_snapshot());
  base::Json custom = base::Json::array();
  for (const AgentSpec& spec : registry->custom_agents_snapshot())
    custom.push_back(custom_agent_view_json(spec));
  out["custom"] = std::move(custom);
  out["plugin"] = plugin_agents_json(registry->runtime_plugin_agents(), agent_view_json);
  out["workspace"] = agents_to_json_list(registry->runtime_ws_agents(), ws_root);
  registry->keep_copy_when_missing();
  add_set_aside_note(out, registry->set_aside());
  return out;
}

AppResult<base::Json> save_agent(AgentRegistry* registry, AgentSpec spec) {
  auto found = policy_methods_detail::registry_or_err(registry);
  if (!found) return std::unexpected(std::move(found.error()));
  std::string name(base::trim_unicode_space(spec.name));
  spec.name = name;
  if (auto saved = (*found)->save_agent(std::move(spec)); !saved)
    return std::unexpected(std::move(saved.error()));
  base::Json out = base::Json::object();
  out["saved"] = std::move(name);
  out["hot"] = true;
  return out;
}

AppResult<base::Json> delete_agent(AgentRegistry* registry, std::string_view name) {
  auto found = policy_methods_detail::registry_or_err(registry);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto deleted = (*found)->delete_custom_agent(name); !deleted)
    return std::unexpected(std::move(deleted.error()));
  base::Json out = base::Json::object();
  out["deleted"] = name;
  return out;
}

base::Json set_policy(Agent& agent, ApprovalPolicy approval) {
  agent.policy_edit([approval](AgentPolicy& policy) { policy.approval = approval; });
  policy_methods_detail::kPolicyLog.info("zel-agent 审批策略切换：approval=" +
                                         std::string(approval_policy_log_name(approval)));
  base::Json out = base::Json::object();
  out["approval"] = approval_policy_word(approval);
  return out;
}

base::Json get_policy(const Agent& agent) {
  base::Json out = base::Json::object();
  out["approval"] = approval_policy_word(agent.policy_snapshot().approval);
  return out;
}

}  // namespace agent::app
