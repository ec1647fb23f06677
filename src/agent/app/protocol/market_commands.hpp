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

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

CommandResult handle_command(AgentApp& app, ListMarketEntries command);
CommandResult handle_command(AgentApp& app, InstallMarketEntry command);
CommandResult handle_command(AgentApp& app, UninstallMarketEntry command);
CommandResult handle_command(AgentApp& app, SetMarketEntryHidden command);
CommandResult handle_command(AgentApp& app, AddMarketSource command);
CommandResult handle_command(AgentApp& app, RemoveMarketSource command);

}  // namespace agent::app::protocol
