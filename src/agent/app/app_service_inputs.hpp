// The inputs of the request handlers (the turn driver, the session, workspace, expert, team,
// command and memory methods, the persona resolver, the sub-agent model source, the memory
// extraction) made over the services of a built application, and the late-bound cells (context
// usage, escalation, sub-agent results) filled with them. Lookups hold the application's services
// by shared handle and the driver's inputs weakly where a service holds them back.
#pragma once

#include <filesystem>
#include <optional>

namespace agent::app {

struct AgentApp;

// Run once by the builder, after every service is set.
// `home`: the user's profile folder (user commands), none when unknown.
void wire_service_inputs(AgentApp& app, const std::optional<std::filesystem::path>& home);

}  // namespace agent::app
