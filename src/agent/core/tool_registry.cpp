#include "agent/core/tool_registry.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace agent {

namespace tool_registry_detail {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

}  // namespace tool_registry_detail

struct ToolRegistry::Table {
  mutable std::shared_mutex tools_lock;
  std::unordered_map<std::string, std::shared_ptr<Tool>, tool_registry_detail::NameHash, std::equal_to<>>
      tools;
};

ToolRegistry::ToolRegistry() : table_(std::make_shared<Table>()) {}

ToolRegistry& ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string name = tool->spec().name;  // asked before the lock is taken
  std::shared_ptr<Tool> replaced;        // released after the lock
  {
    std::unique_lock lock(table_->tools_lock);
    auto& slot = table_->tools[std::move(name)];
    replaced = std::exchange(slot, std::move(tool));
  }
  return *this;
}

base::Status ToolRegistry::try_register_tool(std::shared_ptr<Tool> tool) {
  std::string name = tool->spec().name;
  {
    std::unique_lock lock(table_->tools_lock);
    if (!table_->tools.contains(name)) {
      table_->tools.emplace(std::move(name), std::move(tool));
      return {};
    }
  }
  return base::fail("工具「" + name + "」已注册（内置或先装插件），拒绝同名遮蔽");
}

bool ToolRegistry::unregister_tool(std::string_view name) {
  std::shared_ptr<Tool> removed;
  std::unique_lock lock(table_->tools_lock);
  const auto it = table_->tools.find(name);
  if (it == table_->tools.end()) return false;
  removed = std::move(it->second);
  table_->tools.erase(it);
  lock.unlock();
  return true;
}

std::shared_ptr<Tool> ToolRegistry::get_tool(std::string_view name) const {
  std::shared_lock lock(table_->tools_lock);
  const auto it = table_->tools.find(name);
  return it == table_->tools.end() ? nullptr : it->second;
}

std::vector<ToolSpec> ToolRegistry::list_tool_specs() const { return list_tool_specs(TurnScope{}); }

std::vector<ToolSpec> ToolRegistry::list_tool_specs(const TurnScope& scope) const {
  std::vector<ToolSpec> specs;
  {
    std::shared_lock lock(table_->tools_lock);
    specs.reserve(table_->tools.size());
    for (const auto& [name, tool] : table_->tools) specs.push_back(tool->spec_for(scope));
  }
  std::ranges::sort(specs, [](const ToolSpec& a, const ToolSpec& b) { return a.name < b.name; });
  return specs;
}

}  // namespace agent
