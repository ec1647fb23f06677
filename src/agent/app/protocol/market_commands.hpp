// The market's catalogue, entry and source commands. Listing and installing pass the market
// services' answers on; uninstalling removes, in a fixed order, the entry's files, its connectors
// (one after another), its expert or team bundle and its install record; the source commands hold
// the market's source lock for their whole run, the catalogue fetch included. Every failure is
// bad_request; without a market each answers "市场功能未就绪，请重启应用".
//
// Plug-in directory names are lossy ("a.b" and "a-b" share "a-b"): an uninstall deletes the
// directory and the settings file only when no other plug-in record maps to the same name, so
// uninstalling one never takes the other's files.
#pragma once

#include <memory>

#include "agent/app/protocol/command_handler.hpp"

namespace net {
class HttpClient;
}

namespace agent::app {
class Market;
}

namespace agent::app::protocol {

// The application's market and the market's HTTP client, for the commands that read its catalogue;
// the command's error when either is missing.
struct MarketAccess {
  std::shared_ptr<Market> market;
  std::shared_ptr<net::HttpClient> http;
};
AppResult<std::shared_ptr<net::HttpClient>> market_client(const AgentApp& app);
AppResult<MarketAccess> market_access(const AgentApp& app);

CommandResult handle_command(AgentApp& app, ListMarketEntries command);
CommandResult handle_command(AgentApp& app, InstallMarketEntry command);
CommandResult handle_command(AgentApp& app, UninstallMarketEntry command);
CommandResult handle_command(AgentApp& app, SetMarketEntryHidden command);
CommandResult handle_command(AgentApp& app, AddMarketSource command);
CommandResult handle_command(AgentApp& app, RemoveMarketSource command);

}  // namespace agent::app::protocol
