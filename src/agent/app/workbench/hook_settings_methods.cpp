#include "agent/app/workbench/hook_settings_methods.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/core/data_layout.hpp"
#include "agent/app/hooks/hook_rows_view.hpp"
#include "agent/app/hooks/hooks_file.hpp"
#include "agent/app/hooks/hooks_workspace.hpp"
#include "agent/app/workbench/plugin_manifest_hooks.hpp"
#include "agent/app/workspaces/persona_scope.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app {

namespace hook_settings_detail {

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

// A save the files refused: a file that could not be written (a full disk, say) is the system's
// failure and reads as its cause alone; any other refusal is the request's.
AppError save_failure(base::Error error) {
  return AppError{base::is_io(error.kind) ? AppErrorKind::Io : AppErrorKind::BadRequest,
                  std::move(error.message)};
}

base::Json ok() {
  base::Json out = base::Json::object();
  out["ok"] = true;
  return out;
}

base::Json array_of(std::vector<base::Json> items) {
  base::Json out = base::Json::array();
  for (base::Json& item : items) out.push_back(std::move(item));
  return out;
}

base::Json workspace_view(const ListedWorkspace& workspace, const TrustStore& trust) {
  const std::filesystem::path root(workspace.path);
  const HooksConfig config = read_workspace_hooks_file(root);
  const auto rows = workspace_hook_rows_with_trust(trust, root, config);
  const auto pending = std::ranges::count_if(rows, [](const HookRowStatus& row) { return !row.trusted; });
  base::Json out = base::Json::object();
  out["id"] = workspace.id;
  out["name"] = workspace.name;
  out["path"] = workspace.path;
  out["timeoutMs"] = config.timeout_ms;
  out["file"] = base::lossy_path_text(workspace_hooks_path(root));
  out["rows"] = array_of(workspace_hook_rows_json(rows));
  out["pending"] = static_cast<std::uint64_t>(pending);
  out["digest"] = workspace_hooks_digest(canonical_path_string(root), config);
  return out;
}

}  // namespace hook_settings_detail

base::Json hooks_get(const HookSettingsServices& services) {
  namespace hsd = hook_settings_detail;
  HooksConfig user;
  if (services.data_root) user = parse_hooks_json(data_layout(*services.data_root).hooks_file);

  std::vector<base::Json> plugin_rows;
  if (services.market)
    plugin_rows = mark_plugin_hook_rows(plugin_hook_rows_json(list_plugin_hooks_view(*services.market)));

  base::Json workspaces = base::Json::array();
  if (services.data_root && services.workspaces) {
    const TrustStore trust(data_layout(*services.data_root).hook_trust_file);
    for (const ListedWorkspace& workspace : listed_workspaces(services.workspaces->workspaces_view()))
      workspaces.push_back(hsd::workspace_view(workspace, trust));
  }

  base::Json hooks = base::Json::array();
  for (const HookRow& row : user.hooks) hooks.push_back(hook_row_to_value(row));
  base::Json out = base::Json::object();
  out["timeoutMs"] = user.timeout_ms;
  out["hooks"] = std::move(hooks);
  out["workspaces"] = std::move(workspaces);
  out["pluginHooks"] = hsd::array_of(std::move(plugin_rows));
  return out;
}

AppResult<base::Json> hooks_save(const HookSettingsServices& services, std::uint64_t timeout_ms,
                                 std::vector<HookRow> hooks, const std::optional<std::string>& ws_root) {
  namespace hsd = hook_settings_detail;
  auto root = resolve_registered_workspace(services.workspaces.get(), ws_root);
  if (!root) return std::unexpected(std::move(root.error()));
  const HooksConfig config{timeout_ms, std::move(hooks)};
  base::Status saved;
  if (!*root) {
    if (!services.data_root) return std::unexpected(hsd::bad_request("用户级钩子未启用"));
    saved = save_hooks_json(data_layout(*services.data_root).hooks_file, config);
  } else {
    if (!services.data_root) return std::unexpected(hsd::bad_request("空间级钩子未启用"));
    const TrustStore trust(data_layout(*services.data_root).hook_trust_file);
    saved = save_workspace_hooks(trust, **root, config);
  }
  if (!saved) return std::unexpected(hsd::save_failure(std::move(saved.error())));
  return hsd::ok();
}

AppResult<base::Json> hooks_ws_trust(const HookSettingsServices& services, std::string_view ws_root,
                                     bool trust, const std::optional<std::string>& digest) {
  namespace hsd = hook_settings_detail;
  auto root = resolve_registered_workspace(services.workspaces.get(), ws_root);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!*root) return std::unexpected(hsd::bad_request("目标位置不是已登记的工作空间"));
  if (!services.data_root) return std::unexpected(hsd::bad_request("空间级钩子未启用"));
  if (trust && !digest)
    return std::unexpected(hsd::bad_request("信任空间钩子须附上所显示钩子的摘要，请刷新后再确认"));
  const TrustStore store(data_layout(*services.data_root).hook_trust_file);
  if (auto changed =
          set_workspace_hook_trust(store, **root, trust ? HookTrust::Trust : HookTrust::Distrust, digest);
      !changed)
    return std::unexpected(hsd::save_failure(std::move(changed.error())));
  return hsd::ok();
}

}  // namespace agent::app
