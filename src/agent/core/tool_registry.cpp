/*
 * Keeps tools in a hash table under a read-write lock, keyed by the name each descriptor gave when
 * it was filed. Registration asks the tool for its descriptor before taking the lock, and a tool
 * with a fixed descriptor has that copy and its token estimate stored beside it. Listing and token
 * counting use the stored values where they exist and otherwise ask the tool while holding the
 * read lock, which is why a tool's spec functions must not call back into the registry.
 */
#include "agent/core/tool_registry.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "agent/core/compaction.hpp"

namespace agent {

namespace tool_registry_detail {

struct NameHash {
  using is_transparent = void;
  // Transparent, together with std::equal_to<>, so lookups take a string_view without building a
  // std::string.
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// A filed tool, with the descriptor it answered at filing and that descriptor's token estimate
// when the descriptor never changes.
struct Filed {
  std::shared_ptr<Tool> tool;
  // Null for a tool with a live descriptor; fixed_tokens then stays 0 and is not read.
  std::shared_ptr<const ToolSpec> fixed;
  std::uint64_t fixed_tokens = 0;
};

// The tool's name and its entry; asked before the lock is taken.
std::pair<std::string, Filed> filing(std::shared_ptr<Tool> tool) {
  ToolSpec spec = tool->spec();
  std::string name = spec.name;
  Filed filed{std::move(tool), nullptr, 0};
  if (filed.tool->fixed_spec()) {
    filed.fixed_tokens = tool_definition_tokens(spec);
    filed.fixed = std::make_shared<const ToolSpec>(std::move(spec));
  }
  return {std::move(name), std::move(filed)};
}

}  // namespace tool_registry_detail

struct ToolRegistry::Table {
  mutable std::shared_mutex tools_lock;
  std::unordered_map<std::string, tool_registry_detail::Filed, tool_registry_detail::NameHash,
                     std::equal_to<>>
      tools;
};

ToolRegistry::ToolRegistry() : table_(std::make_shared<Table>()) {}

ToolRegistry& ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  auto [name, filed] = tool_registry_detail::filing(std::move(tool));
  tool_registry_detail::Filed replaced;  // released after the lock
  {
    std::unique_lock lock(table_->tools_lock);
    auto& slot = table_->tools[std::move(name)];
    replaced = std::exchange(slot, std::move(filed));
  }
  return *this;
}

base::Status ToolRegistry::try_register_tool(std::shared_ptr<Tool> tool) {
  auto [name, filed] = tool_registry_detail::filing(std::move(tool));
  {
    std::unique_lock lock(table_->tools_lock);
    // Check and insert share one exclusive lock, so of two calls filing the same name just one
    // succeeds.
    if (!table_->tools.contains(name)) {
      table_->tools.emplace(std::move(name), std::move(filed));
      return {};
    }
  }
  return base::fail("工具「" + name + "」已注册（内置或先装插件），拒绝同名遮蔽");
}

bool ToolRegistry::unregister_tool(std::string_view name) {
  // Declared before the lock and filled by a move, so if this was the last handle the tool's
  // destructor runs with the lock released.
  tool_registry_detail::Filed removed;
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
  return it == table_->tools.end() ? nullptr : it->second.tool;
}

std::vector<ToolSpec> ToolRegistry::list_tool_specs() const { return list_tool_specs(TurnScope{}); }

std::vector<ToolSpec> ToolRegistry::list_tool_specs(const TurnScope& scope) const {
  std::vector<ToolSpec> specs;
  {
    std::shared_lock lock(table_->tools_lock);
    specs.reserve(table_->tools.size());
    for (const auto& [name, filed] : table_->tools)
      specs.push_back(filed.fixed ? *filed.fixed : filed.tool->spec_for(scope));
  }
  // The hash table has no order of its own; sorting works on copies, so it waits until the lock is
  // gone.
  std::ranges::sort(specs, [](const ToolSpec& a, const ToolSpec& b) { return a.name < b.name; });
  return specs;
}

std::uint64_t ToolRegistry::tool_definitions_tokens() const {
  std::uint64_t tokens = 0;
  std::shared_lock lock(table_->tools_lock);
  for (const auto& [name, filed] : table_->tools)
    tokens += filed.fixed ? filed.fixed_tokens : tool_definition_tokens(filed.tool->spec_for(TurnScope{}));
  return tokens;
}

}  // namespace agent
