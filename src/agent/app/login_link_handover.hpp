// The browser log-in's way back into the running application. The desktop entry claims the link
// scheme "sorvanti", so the browser starts the application with the call-back link as an argument;
// that later start hands its arguments over the single-instance channel, and the running instance
// completes the pending log-in the link answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/connectors/connector_browser_login.hpp"

namespace agent::app {

class AgentApp;
class McpHub;

// The first argument that is a browser log-in call-back link ("sorvanti://oauth/callback?…").
std::optional<std::string> login_callback_argument(const std::vector<std::string>& argv);

// Completes, on the hub's runtime, the pending browser log-in the link answers; awaits nothing.
// A link that is no call-back, or whose state no pending log-in has, changes nothing (the hub logs
// it). False when nothing was started: no call-back link, or a hub without a runtime.
bool deliver_login_callback(const std::shared_ptr<McpHub>& hub, const std::string& link,
                            LoginInstallFinish finish_install);

// The same for the application: its hub completes the log-in, and its market finishes the
// installation a market entry's log-in was part of.
bool deliver_app_login_callback(const AgentApp& app, const std::string& link);

}  // namespace agent::app
