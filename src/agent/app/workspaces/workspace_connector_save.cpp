/*
 * Stores a connector in a registered workspace's file and brings running connectors in line with
 * changes to it. A save checks the target, decodes and validates the entry, merges it into the
 * connectors read from the file, writes the whole map back and only then refreshes the scope.
 * Applying a change refreshes the scope first and then starts connects or disconnects through the
 * hub without waiting for them.
 */
#include "agent/app/workspaces/workspace_connector_save.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/workspaces/workspace_connectors.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"
#include "base/log.hpp"

namespace agent::app {

namespace ws_connector_save_detail {

inline constexpr base::Logger kLog{"agent::app::workspace_connectors"};

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

// Starts the disconnect as a detached coroutine on the hub's executor. Without an executor nothing
// is started; an exception ends in the completion handler as a warning, since no caller is left to
// receive it.
void disconnect_in_background(const std::shared_ptr<McpHub>& hub, std::string name) {
  auto executor = hub->runtime_executor();
  if (!executor) return;
  boost::asio::co_spawn(*executor, disconnect_connector(hub, std::move(name)),
                        [](std::exception_ptr failure) {
                          if (failure) kLog.warn("disconnecting a workspace connector failed");
                        });
}

}  // namespace ws_connector_save_detail

AppResult<std::filesystem::path> workspace_connector_target(const WorkspaceConnectorServices& services,
                                                            std::string_view ws_root, bool needs_trust) {
  using ws_connector_save_detail::bad_request;
  // The result has two layers: an outer error means the lookup itself failed, an empty inner
  // optional means that no registered workspace matches. Hence the double dereference at the
  // return.
  auto resolved = resolve_registered_workspace(services.registry, ws_root);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!*resolved) return std::unexpected(bad_request("目标位置不是已登记的工作空间"));
  if (needs_trust && !services.trust) return std::unexpected(bad_request("空间连接器功能未就绪，请重启应用"));
  return std::move(**resolved);
}

AppResult<void> save_workspace_connector(const base::Json& config, const WorkspaceConnectorServices& services,
                                         std::string_view ws_root, std::string_view name) {
  using ws_connector_save_detail::bad_request;
  // Passing true for `needs_trust` is what makes the later dereference of `services.trust` valid.
  auto target = workspace_connector_target(services, ws_root, true);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::filesystem::path& root = *target;

  auto decoded = mcp::decode_server_entry_content(config);
  if (!decoded) return std::unexpected(bad_request("配置非法：" + decoded.error().display()));
  mcp::McpServerEntry entry = std::move(*decoded);
  // Dropped before validation and writing, so a source sent with the request never reaches the
  // file.
  entry.source.reset();
  if (auto refused = mcp::validate_server_entry(name, entry))
    return std::unexpected(bad_request("配置未通过校验：" + *refused));

  // A file that exists but cannot be read or parsed stops the save here, so its content is not
  // replaced by a map holding just the new entry. A missing file starts from an empty map.
  auto read = read_ws_mcp_json(root);
  if (!read) return std::unexpected(bad_request(std::move(read.error())));
  mcp::McpConfig connectors = read->value_or(mcp::McpConfig{});
  // Must come before the insertion, which replaces the stored entry whole. If the stored entry has
  // `enabled` false and the request sends true, the result stays false.
  if (auto stored = connectors.find(std::string(name)); stored != connectors.end())
    entry.enabled = stored->second.enabled;
  connectors.insert_or_assign(std::string(name), std::move(entry));
  if (auto written = ws_mcp_update(*services.trust, root, connectors); !written)
    return std::unexpected(bad_request(std::move(written.error())));

  if (services.refresh_scope) services.refresh_scope();
  return {};
}

void apply_workspace_connector_changes(const std::vector<std::string>& names,
                                       const WorkspaceConnectorServices& services, bool connect) {
  if (services.refresh_scope) services.refresh_scope();
  // The refresh above happens even without a hub; just the per-name tasks are left out.
  if (!services.hub) return;
  for (const auto& name : names) {
    if (connect) {
      McpHub::connect_in_background(services.hub, name);
    } else {
      // The user's or a plug-in's connector of that name is the one running under it, as is an
      // enabled one of another workspace still in the scope: this one's leaving does not close it.
      if (const auto owner = services.hub->find_connector_entry(name); owner && owner->source != "ws")
        continue;
      if (const auto entry = services.hub->resolve_connector_config(name); entry && entry->enabled) continue;
      ws_connector_save_detail::disconnect_in_background(services.hub, name);
    }
  }
}

}  // namespace agent::app
