/*
 * Writes and removes sub-agents and experts inside a registered workspace, and builds the
 * per-workspace groups of the plug-in, expert and connector listings. A write turns `ws_root` into
 * the registry's own path, checks its input, calls the function that changes the files and runs
 * the refresh last, so an early return skips the refresh. The listings share one loop, which sets
 * the name and path of a group and lets a callback add the rest. The services come in with each
 * call; no state is kept here.
 */
#include "agent/app/workspaces/workspace_equipment.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/market/market.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/workspaces/list_views.hpp"
#include "agent/app/workspaces/workspace_agents.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace workspace_equipment_detail {

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

// Tells two outcomes of the lookup apart: its error passes through unchanged, while its empty
// success, which stands for the user level, becomes a refusal because a write here needs a folder.
// A `ws_root` of two spaces trims to nothing, comes back as an empty optional and ends as
// BadRequest.
AppResult<std::filesystem::path> resolve_root(const WsScopeServices& services, std::string_view ws_root) {
  auto root = resolve_registered_workspace(services.workspaces.get(), ws_root);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!*root) return std::unexpected(bad_request("目标位置不是已登记的工作空间"));
  return std::move(**root);
}

AppResult<void> check_snake_case(std::string_view name) {
  if (is_snake_case_name(name)) return {};
  return std::unexpected(bad_request("名称「" + std::string(name) +
                                     "」无效：须 snake_case（小写字母开头，仅小写字母/数字/下划线）"));
}

void refresh(const WsScopeServices& services) {
  // Calling an empty std::function throws, so a missing refresh is tested for and skipped.
  if (services.refresh) services.refresh();
}

// Only the message of a failed status survives; each failure converted here becomes a BadRequest.
AppResult<void> status_result(base::Status status) {
  if (!status) return std::unexpected(bad_request(std::move(status.error().message)));
  return {};
}

// Whether the listing runs at all, then one group per listed workspace.
template <class Group>
base::Json groups(const WsScopeServices& services, bool service_present, Group group) {
  // Starting from an array makes the early return below answer [] rather than null.
  base::Json out = base::Json::array();
  if (!services.workspaces || !service_present) return out;
  for (const ListedWorkspace& workspace : listed_workspaces(services.workspaces->workspaces_view())) {
    base::Json item = base::Json::object();
    item["name"] = workspace.name;
    item["path"] = workspace.path;
    group(item, std::filesystem::path(workspace.path));
    out.push_back(std::move(item));
  }
  return out;
}

// Adds "rows" and "pending", the number of rows whose "trusted" is not true.
void add_rows(base::Json& group, base::Json rows) {
  std::uint64_t pending = 0;
  for (const base::Json& row : rows) {
    const auto trusted = row.find("trusted");
    // A missing key counts as pending, and so does a value other than the boolean true. Of three
    // rows, one with true, one with false and one without the key, pending is 2.
    if (trusted == row.end() || *trusted != true) ++pending;
  }
  group["rows"] = std::move(rows);
  group["pending"] = pending;
}

}  // namespace workspace_equipment_detail

AppResult<void> ws_scope_save_agent(const WsScopeServices& services, std::string_view ws_root,
                                    AgentSpec spec) {
  namespace wed = workspace_equipment_detail;
  auto root = wed::resolve_root(services, ws_root);
  if (!root) return std::unexpected(std::move(root.error()));
  // Trimmed before the checks, so the name that is checked is also the one stored in the spec and
  // written: " planner " is handled as "planner".
  spec.name = std::string(base::trim_unicode_space(spec.name));
  if (auto valid = wed::check_snake_case(spec.name); !valid) return valid;
  // Both clash checks come before the write, so a refused name leaves the files untouched.
  if (services.agents) {
    if (is_builtin_agent_name(spec.name))
      return std::unexpected(wed::bad_request("名称「" + spec.name + "」与内置子智能体冲突，换一个"));
    if (services.agents->runtime_plugin_agent_lookup(spec.name))
      return std::unexpected(
          wed::bad_request("名称「" + spec.name + "」由插件携带，随插件启停，不能单独创建"));
  }
  if (auto written = wed::status_result(write_workspace_agent_file(*root, spec, std::nullopt)); !written)
    return written;
  wed::refresh(services);
  return {};
}

AppResult<void> ws_scope_delete_agent(const WsScopeServices& services, std::string_view ws_root,
                                      std::string_view name) {
  namespace wed = workspace_equipment_detail;
  auto root = wed::resolve_root(services, ws_root);
  if (!root) return std::unexpected(std::move(root.error()));
  // The name is judged as given: unlike saving, deletion neither trims it nor compares it with
  // built-in and plug-in names.
  if (auto valid = wed::check_snake_case(name); !valid) return valid;
  if (auto deleted = wed::status_result(delete_workspace_agent_file(*root, name)); !deleted) return deleted;
  wed::refresh(services);
  return {};
}

AppResult<void> ws_scope_save_expert(const WsScopeServices& services, std::string_view ws_root,
                                     const ExpertProfile& profile) {
  namespace wed = workspace_equipment_detail;
  // The root is resolved before the expert registry is tested, so an unregistered `ws_root` is the
  // error reported even when experts are off as well.
  auto root = wed::resolve_root(services, ws_root);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!services.experts) return std::unexpected(wed::bad_request("专家注册表未启用"));
  if (auto saved = save_expert_bundle(*services.experts, *root, profile); !saved) return saved;
  wed::refresh(services);
  return {};
}

AppResult<std::vector<std::string>> ws_scope_remove_expert(const WsScopeServices& services,
                                                           std::string_view ws_root, std::string_view id) {
  namespace wed = workspace_equipment_detail;
  auto root = wed::resolve_root(services, ws_root);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!services.experts) return std::unexpected(wed::bad_request("专家注册表未启用"));
  auto skills = remove_expert_in_root(*services.experts, *root, id);
  if (!skills) return skills;
  // Reached only after a successful removal; the skill names are held in `skills` meanwhile and
  // returned once the refresh has run.
  wed::refresh(services);
  return skills;
}

base::Json list_ws_plugins(const WsScopeServices& services) {
  return workspace_equipment_detail::groups(
      services, services.market != nullptr, [&](base::Json& group, const std::filesystem::path& root) {
        // `groups` returns before any callback when the market is null, so it can be dereferenced
        // here. The trust store is constructed again for each workspace.
        const TrustStore trust(services.market->plugin_trust_path());
        workspace_equipment_detail::add_rows(group,
                                             ws_plugin_entries_json(scan_plugin_components(root), trust));
      });
}

base::Json ws_scope_expert_groups(const WsScopeServices& services) {
  // The expert registry only switches this listing on or off; the callback captures nothing and
  // works from the workspace root alone.
  return workspace_equipment_detail::groups(
      services, services.experts != nullptr, [](base::Json& group, const std::filesystem::path& root) {
        group["entries"] = workspace_entries_to_json(list_workspace_experts(root), root);
      });
}

base::Json ws_scope_connector_groups(const WsScopeServices& services) {
  return workspace_equipment_detail::groups(
      services, static_cast<bool>(services.workspace_connectors),
      [&](base::Json& group, const std::filesystem::path& root) {
        workspace_equipment_detail::add_rows(group, ws_connector_rows(services.workspace_connectors(root)));
      });
}

}  // namespace agent::app
