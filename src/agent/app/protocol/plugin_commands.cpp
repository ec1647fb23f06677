/*
 * Switches plug-ins on and off and serves their list, settings and hooks. Switching first changes
 * the plug-in's own flag, then, only if that flag changed, its connectors one after another, and
 * last refreshes the plug-in components. The switching and listing handlers are coroutines that
 * hold shared ownership of the market across their waits; the others run their work through
 * blocking_command.
 */
#include "agent/app/protocol/plugin_commands.hpp"

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/connectors/connector_source_prefix.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index_load.hpp"
#include "agent/app/market/market_install_records.hpp"
#include "agent/app/market/plugin_refresh.hpp"
#include "agent/app/market/plugin_settings_update.hpp"
#include "agent/app/market/plugin_view.hpp"
#include "agent/app/protocol/market_commands.hpp"
#include "agent/app/workbench/connector_methods.hpp"
#include "agent/app/workbench/plugin_manifest_hooks.hpp"

namespace agent::app::protocol {

namespace plugin_commands_detail {

// A view whose "enabled" is absent or not a boolean counts as off, so enabling tries it and
// disabling skips it.
bool view_enabled(const Json& view) {
  const auto enabled = view.find("enabled");
  return enabled != view.end() && enabled->is_boolean() && enabled->get<bool>();
}

// Switches the plug-in's connectors that are not yet in the wanted state; how many it switched.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> switch_plugin_connectors(
    std::shared_ptr<McpHub> hub, std::string plugin, bool enabled) {
  std::uint64_t switched = 0;
  // The views are a list of their own, taken before the first switch, so connectors that change
  // during a wait do not disturb the loop.
  const std::vector<Json> views = connector_views_with_source_prefix(*hub, plugin_source_prefix(plugin));
  for (const Json& view : views) {
    // Connectors already in the wanted state are neither touched nor counted: disabling a plug-in
    // with three connectors, one of them off, gives 2.
    if (view_enabled(view) == enabled) continue;
    std::string name = view.at("name").get<std::string>();
    if (enabled) {
      if (auto on = McpHub::enable_connector_and_connect(hub, name); !on)
        co_return std::unexpected(on.error());
    } else {
      auto switching = switch_connector(hub, std::move(name), false);
      std::expected<void, std::string> off = co_await std::move(switching);
      if (!off) co_return std::unexpected(std::move(off.error()));
    }
    // Reached only after a successful switch. On an error the caller gets the text alone, without
    // the number switched so far.
    ++switched;
  }
  co_return switched;
}

}  // namespace plugin_commands_detail

using namespace plugin_commands_detail;

// The command is taken by value because its name and flag are read again after the waits.
CommandResult handle_command(AgentApp& app, SetMarketPluginEnabled command) {
  auto found = market_or_err(app.market);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::shared_ptr<Market> market = std::move(*found);
  // The value tells whether the flag changed. Repeating a request gives false, which leaves the
  // connectors alone and reports 0 switched.
  const std::expected<bool, std::string> changed =
      set_market_plugin_enabled(*market, command.name, command.enabled);
  if (!changed) co_return std::unexpected(bad_request_error(changed.error()));

  std::uint64_t switched = 0;
  if (*changed) {
    // The hub is asked for only after a change, so a repeated request succeeds even while
    // connectors are unavailable.
    const std::shared_ptr<McpHub> hub = market->connector_hub();
    if (!hub) co_return std::unexpected(bad_request_error("连接器功能未就绪，请重启应用"));
    auto switching = switch_plugin_connectors(hub, command.name, command.enabled);
    std::expected<std::uint64_t, std::string> done = co_await std::move(switching);
    if (!done) co_return std::unexpected(bad_request_error(std::move(done.error())));
    switched = *done;
  }
  // Runs even when the flag did not change, and before the summary below is built.
  if (auto refreshed = refresh_plugin_components(*market); !refreshed)
    co_return std::unexpected(bad_request_error(std::move(refreshed.error())));

  Json out = Json::object();
  out["ok"] = true;
  out["name"] = command.name;
  out["enabled"] = command.enabled;
  if (command.enabled) {
    out["summary"] = plugin_components_summary(*market, command.name);
    out["mcp_enabled"] = switched;
  } else {
    out["mcp_disabled"] = switched;
  }
  co_return out;
}

CommandResult handle_command(AgentApp& app, ListMarketPlugins) {
  auto access = market_access(app);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Both owners are kept in locals because the loading works on references to the market and the
  // client while this coroutine is suspended.
  const std::shared_ptr<Market> market = std::move(access->market);
  const std::shared_ptr<net::HttpClient> http = std::move(access->http);
  boost::asio::awaitable<LoadedMarketIndex> loading = load_market_index(*market, *http, false);
  LoadedMarketIndex index = co_await std::move(loading);
  Json out = Json::object();
  // The installed records are read after the index has arrived, so an installation finished during
  // that wait is included.
  out["plugins"] = plugin_views_json(*market, load_installed_records(*market), index.entries);
  co_return out;
}

CommandResult handle_command(AgentApp& app, GetPluginConfig command) {
  // The market pointer is passed on as it is; this handler does not check it first.
  return blocking_command(
      app, [&app, command = std::move(command)] { return get_plugin_config(app.market, command.name); });
}

CommandResult handle_command(AgentApp& app, SetPluginConfig command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    auto market = market_or_err(app.market);
    if (!market) return std::unexpected(std::move(market.error()));
    auto reapplied = set_plugin_config(**market, command.name, command.values);
    if (!reapplied) return std::unexpected(bad_request_error(std::move(reapplied.error())));
    Json out = Json::object();
    out["ok"] = true;
    out["name"] = command.name;
    // The number of re-applied connectors comes straight from set_plugin_config.
    out["servers_reapplied"] = *reapplied;
    return out;
  });
}

CommandResult handle_command(AgentApp& app, ListPluginHooks) {
  return blocking_command(app, [&app]() -> AppResult<Json> {
    Json out = Json::object();
    out["hooks"] = app.market ? list_plugin_hooks(*app.market) : Json::array();
    return out;
  });
}

}  // namespace agent::app::protocol
