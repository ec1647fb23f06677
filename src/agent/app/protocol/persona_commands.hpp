// The expert and team commands. Most call one expert or team method and pass its value or error on;
// save_expert and remove_expert work at user level without `ws_root` and in the named registered
// workspace with it (a blank `ws_root` is refused, never read as the user level); the readiness
// commands compute, item by item, what an expert (or each expert member of a team) lacks.
//
// team_readiness: the team's absent members count one each, every expert member adds the "missing"
// of its readiness (members whose expert lives only in a workspace are looked up at user level and
// so add nothing), and a leader model that no provider answers for adds one.
#pragma once

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

CommandResult handle_command(AgentApp& app, ListExperts command);
CommandResult handle_command(AgentApp& app, GetExpert command);
CommandResult handle_command(AgentApp& app, SaveExpert command);
CommandResult handle_command(AgentApp& app, RemoveExpert command);
CommandResult handle_command(AgentApp& app, DuplicateExpert command);
CommandResult handle_command(AgentApp& app, ExpertReadiness command);
CommandResult handle_command(AgentApp& app, ExportExpert command);
CommandResult handle_command(AgentApp& app, ImportExpert&& command);
CommandResult handle_command(AgentApp& app, ListTeams command);
CommandResult handle_command(AgentApp& app, GetTeam command);
CommandResult handle_command(AgentApp& app, RemoveTeam command);
CommandResult handle_command(AgentApp& app, DuplicateTeam command);
CommandResult handle_command(AgentApp& app, TeamReadiness command);
CommandResult handle_command(AgentApp& app, ExportTeam command);
CommandResult handle_command(AgentApp& app, ImportTeam&& command);

}  // namespace agent::app::protocol
