// The market, plug-in settings, package import, expert and team commands, whose handlers are not in
// place yet: each answers agent_error "命令「<name>」尚未接入" without touching the application.
#pragma once

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

template <class Command>
concept PendingMarketCommand = kCommandIndex<Command>
>= kCommandIndex<ListMarketEntries>&& kCommandIndex<Command> <= kCommandIndex<ImportTeam>;

template <PendingMarketCommand Command>
CommandResult handle_command(AgentApp&, Command) {
  return unavailable_command(kCommandIndex<Command>);
}

}  // namespace agent::app::protocol
