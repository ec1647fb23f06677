// Whether an expert can work as it is described: item by item, which of the skills, connectors and
// plug-ins it names are ready, which tools of its allow list no registered tool has, and how many
// items are not ready. It only reads, each service under its own locks, one after another, so the
// answer is a snapshot assembled item by item. A missing skills hub, connector hub or market only
// makes the items concerned read as not found.
#pragma once

#include <memory>
#include <string_view>

#include "agent/app/core/app_reply.hpp"
#include "agent/core/tool_registry.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class ExpertRegistry;
class Market;
class McpHub;
class SkillsHub;

// What the readiness check reads of the application; every pointer may be empty.
struct PersonaReadinessServices {
  std::shared_ptr<ExpertRegistry> experts;
  std::shared_ptr<SkillsHub> skills;
  std::shared_ptr<McpHub> hub;
  std::shared_ptr<Market> market;
  ToolRegistry tools;  // the agent's tool table
};

// {"id","skills","connectors","plugins","unknown_tools","missing"} for the user-level expert `id`:
// skills {"name","status" ("missing", "disabled", "ready"),"description"}, connectors
// {"name","status","status_zh","description"} after the hub's views, plug-ins {"name","status"
// ("ready", "disabled", "missing"),"description"}. not_found "专家 '<id>'" when there is no such
// expert or no registry; the registry's own lookup error unchanged.
AppResult<base::Json> connector_status_for_personas(const PersonaReadinessServices& services,
                                                    std::string_view id);

}  // namespace agent::app
