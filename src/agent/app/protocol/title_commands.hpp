// Renaming a session and binding it to a persona (an expert or a team), both under the session's
// lock after the checks that need no stored state, and reading a session's persona. The messaging
// assistant's session keeps its fixed title and takes no persona; a binding, once made, stays.
#pragma once

#include <cstddef>
#include <string_view>

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

inline constexpr std::size_t kSessionTitleMaxChars = 60;

CommandResult handle_command(AgentApp& app, SetSessionTitle command);
CommandResult handle_command(AgentApp& app, SetSessionPersona command);
CommandResult handle_command(AgentApp& app, GetSessionPersona command);

}  // namespace agent::app::protocol
