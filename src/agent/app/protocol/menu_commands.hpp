// The slash menu, custom command and hook commands: each reads its fields, calls one service
// method of the application and answers what it answers. An absent optional field reaches the
// service as none, never as the empty text.
#pragma once

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

CommandResult handle_command(AgentApp& app, ListSlash command);
CommandResult handle_command(AgentApp& app, CommandsList command);
CommandResult handle_command(AgentApp& app, CommandsSave command);
CommandResult handle_command(AgentApp& app, CommandsDelete command);
CommandResult handle_command(AgentApp& app, CommandsToggle command);
CommandResult handle_command(AgentApp& app, HooksGet command);
CommandResult handle_command(AgentApp& app, HooksSave command);
CommandResult handle_command(AgentApp& app, HooksWsTrust command);

}  // namespace agent::app::protocol
