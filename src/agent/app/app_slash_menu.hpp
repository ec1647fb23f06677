// The slash menu's inputs as a built application gives them for one request: the scope root (the
// session's workspace, else the current one), the commands, skills, agents and connector prompts,
// and for a session with an expert persona that expert's id and its mounted skills.
#pragma once

#include <optional>
#include <string_view>

#include "agent/app/slash_menu.hpp"

namespace agent::app {

struct AgentApp;

// Blocks on the files of the workspace, the session and the registries: call it from a worker.
SlashMenuInputs slash_menu_inputs(const AgentApp& app, std::optional<std::string_view> session_id);

}  // namespace agent::app
