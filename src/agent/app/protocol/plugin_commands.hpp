// The installed plug-ins' commands: switching a plug-in on or off with its connectors, the plug-in
// list with catalogue data, reading and writing a plug-in's declared settings (secrets masked on the
// way out, re-applied to its connectors on the way in) and the hooks of the enabled plug-ins.
// Failures are bad_request; without a market every command but list_plugin_hooks (which answers
// an empty list) answers "市场功能未就绪，请重启应用".
//
// A plug-in's connectors are those whose source begins with "plugin:<name>:". Disabling switches
// off the ones that are on and waits for each disconnect; enabling switches on the ones that are
// off and lets them connect in the background. A failure half-way keeps what was done.
#pragma once

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

CommandResult handle_command(AgentApp& app, SetMarketPluginEnabled command);
CommandResult handle_command(AgentApp& app, ListMarketPlugins command);
CommandResult handle_command(AgentApp& app, GetPluginConfig command);
CommandResult handle_command(AgentApp& app, SetPluginConfig command);
CommandResult handle_command(AgentApp& app, ListPluginHooks command);

}  // namespace agent::app::protocol
