#include "agent/app/protocol/connector_commands.hpp"
#include "agent/mcp/mcp_config.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/app_scope_inputs.hpp"
#include "agent/app/connectors/connector_secrets.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/workbench/connector_methods.hpp"
#include "agent/app/workspaces/workspace_connectors.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "agent/mcp/http_connection.hpp"
#include "agent/mcp/http_headers.hpp"
#include "agent/mcp/mcp_error.hpp"
#include "agent/mcp/mcp_session.hpp"
#include "net/http_client.hpp"

namespace agent::app::protocol {
namespace connector_commands_detail {

namespace asio = boost::asio;

AppError failed(std::string text) { return bad_request_error(std::move(text)); }

std::string bracketed(std::string_view name) { return "「" + std::string(name) + "」"; }

// The source of the entry that decides the name; empty for a name no layer holds or one added by
// hand.
std::string owner_source(const McpHub& hub, std::string_view name) {
  auto owner = hub.find_connector_entry(name);
  if (!owner || !owner->source) return {};
  return *owner->source;
}

// The workspace connector file of a registered workspace, read for a change of `name`.
struct WorkspaceFile {
  std::filesystem::path root;
  mcp::McpConfig connectors;
};

AppResult<WorkspaceFile> read_workspace_file(const WorkspaceConnectorServices& services,
                                             std::string_view ws_root, std::string_view name) {
  auto root = workspace_connector_target(services, ws_root, true);
  if (!root) return std::unexpected(std::move(root.error()));
  auto read = read_ws_mcp_json(*root);
  if (!read) return std::unexpected(failed(std::move(read.error())));
  WorkspaceFile file{std::move(*root), read->value_or(mcp::McpConfig{})};
  if (!file.connectors.contains(std::string(name)))
    return std::unexpected(not_found_error("连接器" + bracketed(name) + "不在该空间"));
  return file;
}

AppResult<void> write_workspace_file(const WorkspaceConnectorServices& services, const WorkspaceFile& file) {
  if (auto written = ws_mcp_update(*services.trust, file.root, file.connectors); !written)
    return std::unexpected(failed(std::move(written.error())));
  return {};
}

Json ok_reply() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

Json trust_reply(bool trust) {
  Json out = ok_reply();
  out["trusted"] = trust;
  return out;
}

// The workspace form of add and update, on the blocking pool; `config` is the request's, which
// outlives the save.
CommandResult save_in_workspace(AgentApp& app, const Json& config, std::string ws_root, std::string name) {
  return blocking_command(
      app, [&app, &config, ws_root = std::move(ws_root), name = std::move(name)]() -> AppResult<Json> {
        auto saved = save_workspace_connector(config, app_workspace_connector_services(app), ws_root, name);
        if (!saved) return std::unexpected(std::move(saved.error()));
        Json out = ok_reply();
        out["ws"] = ws_root;
        return out;
      });
}

// One connection attempt of a tried configuration on a client of its own.
asio::awaitable<mcp::McpResult<std::shared_ptr<mcp::McpSession>>> open_private_session(
    mcp::McpServerEntry entry) {
  const mcp::Duration timeout = mcp::request_timeout_for(entry.timeout_secs);
  if (auto* stdio = std::get_if<mcp::StdioTransport>(&entry.transport)) {
    auto session =
        co_await mcp::connect_stdio_server(timeout, stdio->command, stdio->args, stdio->env, false);
    co_return session;
  }
  const auto& http = std::get<mcp::HttpTransport>(entry.transport);
  std::optional<std::string> no_token;
  auto headers = mcp::build_custom_headers(connector_header_pairs(http.headers, no_token));
  if (!headers) co_return std::unexpected(headers.error());
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<mcp::Duration>(timeout, kHttpConnectTimeoutCap));
  auto client = std::make_shared<net::HttpClient>(co_await asio::this_coro::executor, options);
  mcp::HttpConnectOptions connect_options;
  auto session = co_await mcp::open_http_connection(timeout, std::move(client), connector_endpoint(http.url),
                                                    std::move(*headers), false, connect_options);
  co_return session;
}

// {"ok": true, "tools_count"} or {"ok": false, "error"}.
asio::awaitable<Json> try_connector(mcp::McpServerEntry entry) {
  Json out = Json::object();
  auto opened = co_await open_private_session(std::move(entry));
  if (!opened) {
    out["ok"] = false;
    out["error"] = mcp::mcp_error_display(opened.error());
    co_return out;
  }
  std::shared_ptr<mcp::McpSession> client = std::move(*opened);
  auto listed = co_await client->list_tools_paged();
  co_await client->close();
  if (!listed) {
    out["ok"] = false;
    out["error"] = mcp::mcp_error_display(listed.error());
    co_return out;
  }
  out["ok"] = true;
  out["tools_count"] = listed->size();
  co_return out;
}

}  // namespace connector_commands_detail

namespace ccd = connector_commands_detail;

std::optional<Json> find_json_object_by_name(std::vector<Json> values, std::string_view name) {
  for (auto& value : values) {
    if (!value.is_object()) continue;
    auto member = value.find("name");
    if (member != value.end() && member->is_string() && member->get_ref<const std::string&>() == name)
      return std::move(value);
  }
  return std::nullopt;
}

AppResult<mcp::McpServerEntry> parse_connector_config(const Json& config) {
  auto decoded = mcp::decode_server_entry_content(config);
  if (!decoded) return std::unexpected(ccd::failed("配置非法：" + decoded.error().display()));
  return std::move(*decoded);
}

CommandResult handle_command(AgentApp& app, ListMcpServers) {
  return blocking_command(app, [&app] {
    refresh_app_ws_scope_if_stale(app);
    return list_mcp_servers(app_connector_services(app));
  });
}

CommandResult handle_command(AgentApp& app, GetMcpServer command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return get_mcp_server(app_connector_services(app), command.name, command.reveal);
  });
}

CommandResult handle_command(AgentApp& app, AddMcpServer&& command) {
  if (command.ws_root) {
    CommandResult saving = ccd::save_in_workspace(app, command.config.content, std::move(*command.ws_root),
                                                  std::move(command.name));
    AppResult<Json> saved = co_await std::move(saving);
    co_return saved;
  }
  auto hub = connector_hub_or_err(app.hub);
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  auto entry = parse_connector_config(command.config.content);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto adding = add_connector(*hub, command.name, std::move(*entry));
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(ccd::failed(std::move(added.error())));
  co_return ccd::ok_reply();
}

CommandResult handle_command(AgentApp& app, UpdateMcpServer&& command) {
  if (command.ws_root) {
    CommandResult saving = ccd::save_in_workspace(app, command.config.content, std::move(*command.ws_root),
                                                  std::move(command.name));
    AppResult<Json> saved = co_await std::move(saving);
    co_return saved;
  }
  auto hub = connector_hub_or_err(app.hub);
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  const std::string source = ccd::owner_source(**hub, command.name);
  if (source.starts_with("plugin:"))
    co_return std::unexpected(
        ccd::failed(ccd::bracketed(command.name) + "是插件连接器，随插件整体装卸，不支持单独编辑"));
  if (source.starts_with("market:")) {
    co_return std::unexpected(ccd::failed(
        ccd::bracketed(command.name) + "是市场安装的连接器，不支持在此编辑——更新请在市场页重装，删除即卸载"));
  }
  restore_masked_connector_secrets(**hub, command.name, command.config.content);
  auto entry = parse_connector_config(command.config.content);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto updating = update_connector(*hub, command.name, std::move(*entry));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(ccd::failed(std::move(updated.error())));
  co_return ccd::ok_reply();
}

CommandResult handle_command(AgentApp& app, RemoveMcpServer command) {
  if (command.ws_root) {
    CommandResult removing = blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
      const WorkspaceConnectorServices services = app_workspace_connector_services(app);
      auto file = ccd::read_workspace_file(services, *command.ws_root, command.name);
      if (!file) return std::unexpected(std::move(file.error()));
      file->connectors.erase(command.name);
      if (auto written = ccd::write_workspace_file(services, *file); !written)
        return std::unexpected(std::move(written.error()));
      if (services.refresh_scope) services.refresh_scope();
      Json out = Json::object();
      out["removed"] = command.name;
      out["ws"] = *command.ws_root;
      return out;
    });
    AppResult<Json> removed = co_await std::move(removing);
    co_return removed;
  }
  auto hub = connector_hub_or_err(app.hub);
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  if (ccd::owner_source(**hub, command.name).starts_with("plugin:"))
    co_return std::unexpected(ccd::failed(ccd::bracketed(command.name) + "是插件连接器，请卸载对应插件"));
  auto removing = remove_connector(*hub, command.name);
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(ccd::failed(std::move(removed.error())));
  co_return ccd::ok_reply();
}

CommandResult handle_command(AgentApp& app, SetMcpEnabled command) {
  if (command.ws_root) {
    CommandResult switching =
        blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
          const WorkspaceConnectorServices services = app_workspace_connector_services(app);
          auto file = ccd::read_workspace_file(services, *command.ws_root, command.name);
          if (!file) return std::unexpected(std::move(file.error()));
          file->connectors.at(command.name).enabled = command.enabled;
          if (auto written = ccd::write_workspace_file(services, *file); !written)
            return std::unexpected(std::move(written.error()));
          apply_workspace_connector_changes({command.name}, services, command.enabled);
          Json out = ccd::ok_reply();
          out["enabled"] = command.enabled;
          return out;
        });
    AppResult<Json> switched = co_await std::move(switching);
    co_return switched;
  }
  auto hub = connector_hub_or_err(app.hub);
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  const std::string source = ccd::owner_source(**hub, command.name);
  if (source.starts_with("plugin:"))
    co_return std::unexpected(ccd::failed("插件内的连接器随所在插件启停，请到 设置 → 插件 操作"));
  if (source == "ws")
    co_return std::unexpected(ccd::failed("空间级连接器的开关在所在空间的连接器文件里维护"));
  auto switching = switch_connector(*hub, command.name, command.enabled);
  auto switched = co_await std::move(switching);
  if (!switched) co_return std::unexpected(ccd::failed(std::move(switched.error())));
  co_return ccd::ok_reply();
}

CommandResult handle_command(AgentApp& app, WsMcpTrust command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    const WorkspaceConnectorServices services = app_workspace_connector_services(app);
    auto root = workspace_connector_target(services, command.ws_root, true);
    if (!root) return std::unexpected(std::move(root.error()));
    if (auto recorded = ws_mcp_set_trust(*services.trust, *root, command.digests, command.trust); !recorded)
      return std::unexpected(ccd::failed(std::move(recorded.error())));
    std::vector<std::string> enabled;
    for (const auto& item : ws_mcp_load(*services.trust, *root))
      if (item.entry.enabled) enabled.push_back(item.name);
    apply_workspace_connector_changes(enabled, services, command.trust);
    return ccd::trust_reply(command.trust);
  });
}

CommandResult handle_command(AgentApp& app, ListWsPlugins) {
  return blocking_command(app, [&app]() -> AppResult<Json> {
    refresh_app_ws_scope_if_stale(app);
    Json out = Json::object();
    out["workspaces"] = list_ws_plugins(app_ws_scope_services(app));
    return out;
  });
}

CommandResult handle_command(AgentApp& app, WsPluginTrust command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    WorkspaceConnectorServices services = app_workspace_connector_services(app);
    auto root = workspace_connector_target(services, command.ws_root, false);
    if (!root) return std::unexpected(std::move(root.error()));
    if (!app.market) return std::unexpected(ccd::failed("插件功能未就绪，请重启应用"));
    std::vector<std::string> from_workspaces = app_ws_connector_names(app);
    if (auto recorded = ws_plugin_set_trust(*app.market, *root, command.digests, command.trust); !recorded)
      return std::unexpected(ccd::failed(std::move(recorded.error())));
    if (command.trust) {
      if (services.refresh_scope) services.refresh_scope();
    } else {
      refresh_app_ws_scope_closing(app, std::move(from_workspaces));
    }
    return ccd::trust_reply(command.trust);
  });
}

CommandResult handle_command(AgentApp& app, McpConnect command) {
  auto hub = connector_hub_or_err(app.hub);
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  auto connecting = connect_connector(*hub, command.name);
  co_await std::move(connecting);
  auto view = find_json_object_by_name((*hub)->list_connector_views(), command.name);
  Json out = Json::object();
  out["status"] = "unknown";
  if (view && view->contains("status")) out["status"] = (*view)["status"];
  co_return out;
}

CommandResult handle_command(AgentApp& app, McpDisconnect command) {
  auto hub = connector_hub_or_err(app.hub);
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  auto disconnecting = disconnect_connector(*hub, command.name);
  co_await std::move(disconnecting);
  Json out = Json::object();
  out["status"] = "disabled";
  co_return out;
}

CommandResult handle_command(AgentApp& app, TestMcpServer&& command) {
  auto hub = connector_hub_or_err(app.hub);
  if (!hub) co_return std::unexpected(std::move(hub.error()));
  restore_masked_connector_secrets(**hub, command.name.value_or(std::string()), command.config.content);
  auto entry = parse_connector_config(command.config.content);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // Only an entry that could be saved is tried: nothing starts or connects for one that could not.
  const std::string name = command.name && !command.name->empty() ? *command.name : std::string("test");
  if (auto bad = mcp::entry_validation_message(mcp::validate_server_entry(name, *entry), name)) {
    Json refused = Json::object();
    refused["ok"] = false;
    refused["error"] = std::move(*bad);
    co_return refused;
  }
  auto trying = ccd::try_connector(std::move(*entry));
  Json tried = co_await std::move(trying);
  co_return tried;
}

}  // namespace agent::app::protocol
