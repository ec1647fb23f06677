/*
 * Turns one stored connector entry, joined with its live record when there is one, into the JSON
 * object the settings read. connector_view fills the plain fields itself and takes the nested
 * config from connector_config_masked, which converts the whole entry and then masks the result in
 * place. The source readers look only at the leading part of the source text, and connector_view
 * uses one of them to decide what is read-only. Nothing here keeps state or takes a lock.
 */
#include "agent/app/connectors/connector_view.hpp"

#include <variant>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_secrets.hpp"
#include "base/json_record.hpp"

namespace agent::app {

namespace connector_view_detail {

std::string transport_detail(const mcp::Transport& transport) {
  if (const auto* http = std::get_if<mcp::HttpTransport>(&transport)) return http->url;
  // Two transports are expected: with a third alternative in the variant this std::get would throw
  // std::bad_variant_access.
  const auto& stdio = std::get<mcp::StdioTransport>(transport);
  std::string detail = stdio.command;
  for (const auto& arg : stdio.args) {
    detail += ' ';
    detail += arg;
  }
  return detail;
}

base::Json optional_text(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : nullptr;
}

}  // namespace connector_view_detail

bool connector_source_readonly(const std::optional<std::string>& source) {
  return source && (source->starts_with("market:") || source->starts_with("plugin:"));
}

std::optional<std::string> plugin_of_source(const std::optional<std::string>& source) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!source || !source->starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(*source).substr(kPrefix.size());
  // When no second colon follows, find gives npos and substr keeps the whole rest:
  // "plugin:notes:search" and "plugin:notes" both give "notes", while "plugin::search" gives an
  // empty name and so none.
  const std::string_view plugin = rest.substr(0, rest.find(':'));
  if (plugin.empty()) return std::nullopt;
  return std::string(plugin);
}

base::Json connector_config_masked(const mcp::McpServerEntry& entry) {
  base::Json config = base::json::to_value(entry);
  if (config.is_discarded()) return nullptr;
  mask_connector_secrets(config);
  return config;
}

base::Json connector_view(std::string_view name, const mcp::McpServerEntry& entry,
                          const ConnectorState* state) {
  namespace d = connector_view_detail;
  const bool http = std::holds_alternative<mcp::HttpTransport>(entry.transport);
  const bool readonly = connector_source_readonly(entry.source);
  base::Json view = base::Json::object();
  view["name"] = std::string(name);
  view["transport"] = http ? "http" : "stdio";
  view["detail"] = d::transport_detail(entry.transport);
  view["description"] = d::optional_text(entry.description);
  view["enabled"] = entry.enabled;
  view["approval"] = entry.approval;
  view["timeout_secs"] = entry.timeout_secs ? base::Json(*entry.timeout_secs) : nullptr;
  view["tools"] = {{"allow", entry.tools.allow}, {"deny", entry.tools.deny}};
  if (entry.oauth) {
    base::Json oauth = base::Json::object();
    oauth["client_id"] = d::optional_text(entry.oauth->client_id);
    oauth["scopes"] = entry.oauth->scopes;
    view["oauth"] = std::move(oauth);
  } else {
    view["oauth"] = nullptr;
  }
  view["source"] = d::optional_text(entry.source);
  view["readonly"] = readonly;
  // Both must hold: the source is a market or plug-in one, and the entry carries an authorize_url.
  // An entry of another source shows false even when it has the URL.
  view["browser_auth"] = readonly && entry.authorize_url.has_value();
  view["status"] = std::string(shown_status_name(state ? state->status : std::nullopt));
  view["error"] = state ? d::optional_text(state->error) : nullptr;
  view["tools_count"] = state ? state->tools_count : 0;
  view["warnings"] = state ? base::Json(state->warnings) : base::Json::array();
  view["config"] = connector_config_masked(entry);
  return view;
}

}  // namespace agent::app
