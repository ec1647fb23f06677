/*
 * Answers the workbench's requests about connectors, tools and the plug-in market with JSON
 * objects. Nearly every method first turns its hub or market handle into a value or a BadRequest
 * error, returns that error at once, and only then dereferences the handle. Errors that arrive as
 * plain text from the log-in start or the import previews become BadRequest as well, so callers
 * see one error type.
 */
#include "agent/app/workbench/connector_methods.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_view.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/set_aside_note.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_sources.hpp"
#include "agent/app/market/package_import_preview.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/workspaces/list_views.hpp"

namespace agent::app {

namespace connector_methods_detail {

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

// A hub without its cookie log-in side is not ready for the log-in requests.
AppResult<void> cookie_login_ready(const ConnectorServices& services, bool has_operation) {
  // The hub is checked first, so a missing hub and a missing log-in operation both end in
  // BadRequest before any operation is called.
  if (auto hub = connector_hub_or_err(services.hub); !hub) return std::unexpected(std::move(hub.error()));
  if (!has_operation) return std::unexpected(bad_request("连接器功能未就绪，请重启应用"));
  return {};
}

// Adds "plugin_auth" to the views of plug-in connectors whose plug-in declares a log-in page.
void mark_plugin_auth(const Market& market, std::vector<base::Json>& views) {
  // Changes the views in place. A view whose source is missing or not a string, or does not name a
  // plug-in, stays as it was.
  for (base::Json& view : views) {
    const auto source = view.find("source");
    if (source == view.end() || !source->is_string()) continue;
    const auto plugin = plugin_of_source(source->get<std::string>());
    // The stored value identifies the plug-in, not its log-in address; the address only decides
    // whether the key is added.
    if (plugin && plugin_auth_url(market, *plugin)) view["plugin_auth"] = *plugin;
  }
}

// The preview builders report failure as bare text; this gives it the error kind the workbench
// methods return.
AppResult<base::Json> preview_result(std::expected<base::Json, std::string> preview) {
  if (!preview) return std::unexpected(bad_request(std::move(preview.error())));
  return std::move(*preview);
}

}  // namespace connector_methods_detail

// A null handle becomes an error here, so callers may dereference the result once they have
// checked it.
AppResult<std::shared_ptr<McpHub>> connector_hub_or_err(const std::shared_ptr<McpHub>& hub) {
  if (!hub) return std::unexpected(connector_methods_detail::bad_request("连接器功能未就绪，请重启应用"));
  return hub;
}

AppResult<std::shared_ptr<Market>> market_or_err(const std::shared_ptr<Market>& market) {
  if (!market) return std::unexpected(connector_methods_detail::bad_request("市场功能未就绪，请重启应用"));
  return market;
}

AppResult<base::Json> list_mcp_servers(const ConnectorServices& services) {
  auto hub = connector_hub_or_err(services.hub);
  if (!hub) return std::unexpected(std::move(hub.error()));
  // The counts come from the hub rather than from the size of the list built below.
  const auto [total, enabled] = (*hub)->connector_counts();
  std::vector<base::Json> views = (*hub)->list_connector_views();
  // The market is optional here: without it the list is still returned, only without the log-in
  // marks. The marking must come before the loop, which moves the views away.
  if (services.market) connector_methods_detail::mark_plugin_auth(*services.market, views);
  base::Json servers = base::Json::array();
  for (base::Json& view : views) servers.push_back(std::move(view));
  base::Json out = base::Json::object();
  out["servers"] = std::move(servers);
  out["total"] = total;
  out["enabled"] = enabled;
  // The key is present even without a callback, then holding an empty array.
  out["workspaces"] = services.workspace_groups ? services.workspace_groups() : base::Json::array();
  add_set_aside_note(out, (*hub)->user_file_set_aside());
  return out;
}

// `reveal` is handed to the hub unchanged, which builds the view accordingly; a name the hub has
// no view for is a BadRequest that quotes it.
AppResult<base::Json> get_mcp_server(const ConnectorServices& services, std::string_view name, bool reveal) {
  auto hub = connector_hub_or_err(services.hub);
  if (!hub) return std::unexpected(std::move(hub.error()));
  auto view = (*hub)->connector_detail(name, reveal);
  if (!view)
    return std::unexpected(
        connector_methods_detail::bad_request("未知连接器：「" + std::string(name) + "」"));
  base::Json out = base::Json::object();
  out["server"] = std::move(*view);
  return out;
}

// Only whether the start operation exists is passed to the check, since an absent one must not be
// called. The address it returns goes to the caller, and a refusal keeps its text.
AppResult<base::Json> mcp_cookie_login_start(const ConnectorServices& services, std::string_view name) {
  namespace cmd = connector_methods_detail;
  if (auto ready = cmd::cookie_login_ready(services, static_cast<bool>(services.cookie_login.start)); !ready)
    return std::unexpected(std::move(ready.error()));
  auto url = services.cookie_login.start(name);
  if (!url) return std::unexpected(cmd::bad_request(std::move(url.error())));
  base::Json out = base::Json::object();
  out["authorization_url"] = std::move(*url);
  return out;
}

AppResult<base::Json> mcp_cookie_login_cancel(const ConnectorServices& services, std::string_view name) {
  namespace cmd = connector_methods_detail;
  if (auto ready = cmd::cookie_login_ready(services, static_cast<bool>(services.cookie_login.cancel)); !ready)
    return std::unexpected(std::move(ready.error()));
  // The reply is the same for any name and does not tell whether a log-in was pending.
  services.cookie_login.cancel(name);
  base::Json out = base::Json::object();
  out["status"] = "cancelled";
  return out;
}

// Needs neither hub nor market, so it has no error path. The tool rows are returned under the key
// "skills", which readers of the reply must use.
base::Json list_tools_specs(const ToolRegistry& tools) {
  base::Json out = base::Json::object();
  out["skills"] = tool_spec_rows(tools.list_tool_specs());
  return out;
}

// After the market check, the view's result or error is passed on as it is.
AppResult<base::Json> get_plugin_config(const std::shared_ptr<Market>& market, std::string_view name) {
  auto found = market_or_err(market);
  if (!found) return std::unexpected(std::move(found.error()));
  return plugin_config_view(**found, name);
}

// The path is turned into a filesystem path and handed to the builder without a check here; a
// builder error comes back as BadRequest.
AppResult<base::Json> import_plugin_preview(const std::shared_ptr<Market>& market, std::string_view path) {
  auto found = market_or_err(market);
  if (!found) return std::unexpected(std::move(found.error()));
  return connector_methods_detail::preview_result(
      import_plugin_preview_build(**found, std::filesystem::path(path)));
}

// Works like the plug-in preview, but the builder also gets the caller's list of market entries.
AppResult<base::Json> import_expert_preview(const std::shared_ptr<Market>& market, std::string_view path,
                                            const std::vector<MarketEntry>& index) {
  auto found = market_or_err(market);
  if (!found) return std::unexpected(std::move(found.error()));
  return connector_methods_detail::preview_result(
      import_expert_preview_build(**found, std::filesystem::path(path), index));
}

// Serves both directions: `hide` true hides the entry, false shows it again. The reply echoes the
// request's type, name and flag instead of reading them back from the market.
AppResult<base::Json> set_market_entry_hidden(const std::shared_ptr<Market>& market,
                                              std::string_view entry_type, std::string_view name, bool hide) {
  auto found = market_or_err(market);
  if (!found) return std::unexpected(std::move(found.error()));
  set_market_hidden(**found, entry_type, name, hide);
  base::Json out = base::Json::object();
  out["ok"] = true;
  out["type"] = entry_type;
  out["name"] = name;
  out["hidden"] = hide;
  return out;
}

}  // namespace agent::app
