// The sub-agent, skill, tool and memory commands: one service call each, whose value or error is
// the answer. save_agent and delete_agent work at user level without `ws_root` and in the named
// registered workspace with it, answering the workspace side's reply themselves.
#pragma once

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

CommandResult handle_command(AgentApp& app, ListAgents command);
CommandResult handle_command(AgentApp& app, SaveAgent command);
CommandResult handle_command(AgentApp& app, DeleteAgent command);
CommandResult handle_command(AgentApp& app, ListSkillDetails command);
CommandResult handle_command(AgentApp& app, SetSkillEnabled command);
CommandResult handle_command(AgentApp& app, EnableAllWorkspaceSkills command);
CommandResult handle_command(AgentApp& app, DeleteSkill command);
CommandResult handle_command(AgentApp& app, ReloadSkills command);
CommandResult handle_command(AgentApp& app, ListToolsSpecs command);
CommandResult handle_command(AgentApp& app, ListMemoryProjects command);
CommandResult handle_command(AgentApp& app, ListMemoryEntries command);
CommandResult handle_command(AgentApp& app, ReadMemoryEntry command);
CommandResult handle_command(AgentApp& app, ListMemoryOpenApps command);
CommandResult handle_command(AgentApp& app, GetMemoryAppIcons command);
CommandResult handle_command(AgentApp& app, OpenMemoryWith command);
CommandResult handle_command(AgentApp& app, GetMemoryConfig command);
CommandResult handle_command(AgentApp& app, SetMemoryConfig command);

}  // namespace agent::app::protocol
