// The session and turn commands: creating, listing and opening sessions, the event window, sending
// the user's text into a session (the reply waits for the whole turn), manual compaction under the
// session's lock, the context usage, cancelling, deleting, the session's directory and its
// attachment files.
#pragma once

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

CommandResult handle_command(AgentApp& app, CreateSession command);
CommandResult handle_command(AgentApp& app, Send command);
CommandResult handle_command(AgentApp& app, GetEvents command);
CommandResult handle_command(AgentApp& app, ListSessions command);
CommandResult handle_command(AgentApp& app, OpenAssistantSession command);
CommandResult handle_command(AgentApp& app, Compact command);
CommandResult handle_command(AgentApp& app, GetContextUsage command);
CommandResult handle_command(AgentApp& app, CancelSession command);
CommandResult handle_command(AgentApp& app, TurnActive command);
CommandResult handle_command(AgentApp& app, DeleteSession command);
CommandResult handle_command(AgentApp& app, GetSessionPath command);
CommandResult handle_command(AgentApp& app, ReadAttachment command);

}  // namespace agent::app::protocol
