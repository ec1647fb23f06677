// The workbench's requests that reach the connector hub, the tool table and the market directly:
// the connector list and detail, the start and cancel of a connector's browser cookie log-in, the
// tool list, a plug-in's settings, the previews of a package import and the hiding of a market
// entry; and the two guards that refuse a request when the application has no hub or no market.
// They keep no state and take no lock of their own: the services lock inside each call. Every
// failure is bad_request.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/core/tool_registry.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class Market;
class McpHub;

// The hub, or bad_request "连接器功能未就绪，请重启应用".
AppResult<std::shared_ptr<McpHub>> connector_hub_or_err(const std::shared_ptr<McpHub>& hub);
// The market, or bad_request "市场功能未就绪，请重启应用".
AppResult<std::shared_ptr<Market>> market_or_err(const std::shared_ptr<Market>& market);

// The hub's side of a connector's browser cookie log-in: the start answers the address to open or
// the refusal's text; the cancel forgets the pending log-in, if any.
struct CookieLogin {
  std::function<std::expected<std::string, std::string>(std::string_view name)> start;
  std::function<void(std::string_view name)> cancel;
};

// What the connector requests use of the application; every member may be empty.
struct ConnectorServices {
  std::shared_ptr<McpHub> hub;
  std::shared_ptr<Market> market;  // the plug-ins' log-in pages of list_mcp_servers
  // The workspace connector groups (ws_scope_connector_groups); none without it.
  std::function<base::Json()> workspace_groups;
  CookieLogin cookie_login;  // counted as part of the hub: without it the log-in requests are refused
};

// {"servers": the hub's connector views, "total", "enabled": the configured and enabled connectors
// of all layers, "workspaces": the workspace groups}. A plug-in connector's view gets "plugin_auth"
// (the plug-in's name) when the installed plug-in declares a log-in page.
AppResult<base::Json> list_mcp_servers(const ConnectorServices& services);
// {"server": the connector's view with "config", whose header and environment values are masked
// unless `reveal`}; "未知连接器：「<name>」" for a name no layer holds.
AppResult<base::Json> get_mcp_server(const ConnectorServices& services, std::string_view name, bool reveal);
// {"authorization_url": the address to open}, or the hub's refusal.
AppResult<base::Json> mcp_cookie_login_start(const ConnectorServices& services, std::string_view name);
// {"status": "cancelled"}, also when nothing was pending.
AppResult<base::Json> mcp_cookie_login_cancel(const ConnectorServices& services, std::string_view name);

// {"skills": [{"id","name","title","description"}…]} of every tool of the table, by name.
base::Json list_tools_specs(const ToolRegistry& tools);

// {"decl","values"}: the installed plug-in's settings declarations and its saved values.
AppResult<base::Json> get_plugin_config(const std::shared_ptr<Market>& market, std::string_view name);
// The market's preview of the package at `path`, unchanged; its failure text as the error.
AppResult<base::Json> import_plugin_preview(const std::shared_ptr<Market>& market, std::string_view path);
// The expert preview shows the connectors the package brings from the market as `index` has them.
AppResult<base::Json> import_expert_preview(const std::shared_ptr<Market>& market, std::string_view path,
                                            const std::vector<MarketEntry>& index = {});
// Records "<entry_type>/<name>" as hidden or shown and answers {"ok": true, "type", "name",
// "hidden"}; a hidden list that cannot be written is not reported.
AppResult<base::Json> set_market_entry_hidden(const std::shared_ptr<Market>& market,
                                              std::string_view entry_type, std::string_view name, bool hide);

}  // namespace agent::app
