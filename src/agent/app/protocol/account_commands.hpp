// The portal account commands. "login", "register" and "change_password" talk to the portal through
// the application's HTTP client and fail only with auth_error texts; "ui_config", "current_user"
// and "logout" work on the local log-in state and never fail. A failed command changes nothing: no
// session is saved, installed or cleared.
#pragma once

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

inline constexpr const char* kPortalLoginPath = "/api/auth/login";
inline constexpr const char* kPortalRegisterPath = "/api/auth/register";
inline constexpr const char* kPortalChangePasswordPath = "/api/auth/change-password";

CommandResult handle_command(AgentApp& app, Login command);
CommandResult handle_command(AgentApp& app, Register command);
CommandResult handle_command(AgentApp& app, UiConfig command);
CommandResult handle_command(AgentApp& app, CurrentUser command);
CommandResult handle_command(AgentApp& app, ChangePassword command);
CommandResult handle_command(AgentApp& app, Logout command);

}  // namespace agent::app::protocol
