#include "agent/app/market/plugin_settings_update.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_config_check.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_install.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "net/http_types.hpp"
#include "net/url.hpp"

namespace agent::app::plugin_settings_update_detail {

// The same scheme, host and port.
bool same_host(std::string_view a, std::string_view b) {
  const auto x = net::parse_url(a);
  const auto y = net::parse_url(b);
  return x && y && x->scheme == y->scheme && x->host() == y->host();
}

// Headers set on a connector after its install (a log-in's Cookie, an Authorization the user added)
// stay while the connector stays on its host; to another host none of them follows.
void keep_headers_on_the_same_host(std::vector<NamedConnector>& prepared,
                                   const std::map<std::string, mcp::McpServerEntry>& earlier) {
  for (auto& [name, entry] : prepared) {
    auto* http = std::get_if<mcp::HttpTransport>(&entry.transport);
    const auto old = earlier.find(name);
    if (!http || old == earlier.end()) continue;
    const auto* old_http = std::get_if<mcp::HttpTransport>(&old->second.transport);
    if (!old_http || !same_host(old_http->url, http->url)) continue;
    // Header names compare without case: a kept `authorization` must not stand beside the
    // prepared `Authorization` and win on the wire with its stale value.
    for (const auto& [header, value] : old_http->headers) {
      const bool prepared_has = std::ranges::any_of(
          http->headers, [&](const auto& field) { return net::header_name_equals(field.first, header); });
      if (!prepared_has) http->headers.emplace(header, value);
    }
  }
}

}  // namespace agent::app::plugin_settings_update_detail

namespace agent::app {

std::expected<std::size_t, std::string> set_plugin_config(const Market& market, std::string_view plugin,
                                                          const PluginConfigValues& values) {
  const std::string name(plugin);
  const auto manifest = load_plugin_manifest(market, plugin);
  if (!manifest) return std::unexpected("插件「" + name + "」未安装或缺清单文件");
  const auto stored = read_plugin_config(market, plugin);
  auto checked = validate_user_config_values(manifest_user_config(*manifest), values, &stored);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto hub = market.connector_hub();
  if (!hub) return std::unexpected("连接器功能未就绪，请重启应用");

  std::vector<NamedConnector> prepared;
  std::map<std::string, mcp::McpServerEntry> earlier;
  const auto servers = manifest->is_object() ? manifest->find("mcpServers") : manifest->end();
  if (servers != manifest->end() && servers->is_object()) {
    for (const auto& [connector, config] : servers->items()) {
      std::string source = "plugin:" + name + ":" + connector;
      const auto owner = hub->find_connector_entry(connector);
      const auto current = hub->user_connector_config(connector);
      if (!owner || owner->source != source || !current) continue;
      auto spec = check_connector_config(config);
      if (!spec)
        return std::unexpected("插件「" + name + "」连接器「" + connector + "」配置非法：" + spec.error());
      expand_plugin_connector_placeholders(spec->transport, plugin_dir_path(market, plugin), *checked);
      mcp::McpServerEntry entry = *current;
      entry.transport = std::move(spec->transport);
      if (auto bad = mcp::validate_server_entry(connector, entry)) {
        return std::unexpected("插件「" + name + "」的连接器配置未通过校验：" + *bad);
      }
      prepared.emplace_back(connector, std::move(entry));
      earlier.emplace(connector, *current);
    }
  }
  plugin_settings_update_detail::keep_headers_on_the_same_host(prepared, earlier);
  if (auto saved = save_plugin_config(market, plugin, *checked); !saved)
    return std::unexpected(std::move(saved.error()));
  for (const auto& [connector, entry] : prepared) {
    if (auto put = put_user_connector(market, hub, connector, entry); !put)
      return std::unexpected(std::move(put.error()));
  }
  return prepared.size();
}

}  // namespace agent::app
