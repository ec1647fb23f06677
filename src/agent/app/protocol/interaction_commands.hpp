// The commands that answer what a running turn waits for (a tool call's approval, a question, a
// form), list what still waits and the running sub-agent tasks of a session, and switch a
// session's plan mode under the session's lock. Only set_plan_mode fails once decoded; approve
// reports every problem inside its reply.
#pragma once

#include <string_view>

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

inline constexpr std::string_view kServerAlwaysScope = "server-always";

CommandResult handle_command(AgentApp& app, Approve command);
CommandResult handle_command(AgentApp& app, AnswerQuestion command);
CommandResult handle_command(AgentApp& app, DismissQuestion command);
CommandResult handle_command(AgentApp& app, ListPendingQuestions command);
CommandResult handle_command(AgentApp& app, SubmitForm&& command);
CommandResult handle_command(AgentApp& app, DismissForm command);
CommandResult handle_command(AgentApp& app, ListPendingForms command);
CommandResult handle_command(AgentApp& app, ListPendingApprovals command);
CommandResult handle_command(AgentApp& app, ListActiveSubtasks command);
CommandResult handle_command(AgentApp& app, SetPlanMode command);

}  // namespace agent::app::protocol
