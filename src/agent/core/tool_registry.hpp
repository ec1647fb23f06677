// The table of an agent's tools, by name, shared by the agent and the services that add and remove
// tools while it runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/tool.hpp"
#include "base/result.hpp"

namespace agent {

// A shared handle: copies share one table, guarded by the "tools lock" (a read-write lock).
class ToolRegistry {
 public:
  ToolRegistry();  // a new, empty table

  // Files the tool under its descriptor's name, replacing an earlier tool of that name.
  ToolRegistry& register_tool(std::shared_ptr<Tool> tool);
  // Files the tool unless the name is taken:
  // "工具「{}」已注册（内置或先装插件），拒绝同名遮蔽" with the name, the table unchanged.
  base::Status try_register_tool(std::shared_ptr<Tool> tool);
  bool unregister_tool(std::string_view name);
  std::shared_ptr<Tool> get_tool(std::string_view name) const;  // null when not filed
  // The current descriptor of every filed tool, by name in byte order.
  std::vector<ToolSpec> list_tool_specs() const;
  // The same, each descriptor as offered in a turn with these ambient values (Tool::spec_for).
  std::vector<ToolSpec> list_tool_specs(const TurnScope& scope) const;
  // The `tool_defs` estimate of a request offering list_tool_specs(), without listing them: a tool
  // whose descriptor never changes is counted once, when it is filed.
  std::uint64_t tool_definitions_tokens() const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

inline ToolRegistry tool_registry_new() { return ToolRegistry(); }

}  // namespace agent
