/*
 * Builds JSON views of an agent definition; the custom view extends the general one, so a field
 * added there appears in both.
 */
#include "agent/app/models/agent_view.hpp"

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"

namespace agent::app {

base::Json agent_view_json(const AgentSpec& spec) {
  base::Json out = base::Json::object();
  out["name"] = spec.name;
  out["title"] = spec.title;
  out["description"] = spec.description;
  out["tools"] = base::json::to_value(spec.tools);
  // An agent without a model still gets the key, with null, so readers need not test for its
  // absence.
  out["model"] = spec.model ? base::Json(*spec.model) : base::Json(nullptr);
  out["system_prompt"] = spec.system_prompt;
  out["enabled"] = spec.enabled;
  out["builtin"] = spec.builtin;
  return out;
}

base::Json custom_agent_view_json(const AgentSpec& spec) {
  base::Json out = agent_view_json(spec);
  out["mcp_groups"] = spec.mcp_groups;
  out["task_grant"] = spec.task_grant;
  return out;
}

}  // namespace agent::app
