// The workspace commands: the registry's list, create, add, remove, select and open-folder, the
// folder picker, and the file commands (search, directory listing, reveal in the file manager,
// file preview). Every piece of file-system work, the dialog and the file manager run away from the
// request's own task; a worker that fails is answered with the command's fixed prefix.
#pragma once

#include <string_view>

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

CommandResult handle_command(AgentApp& app, ListWorkspaces command);
CommandResult handle_command(AgentApp& app, CreateWorkspace command);
CommandResult handle_command(AgentApp& app, AddLocalWorkspace command);
CommandResult handle_command(AgentApp& app, PickLocalDirectory command);
CommandResult handle_command(AgentApp& app, RemoveWorkspace command);
CommandResult handle_command(AgentApp& app, OpenWorkspaceFolder command);
CommandResult handle_command(AgentApp& app, SelectWorkspace command);
CommandResult handle_command(AgentApp& app, SearchWorkspaceFiles command);
CommandResult handle_command(AgentApp& app, ListWorkspaceDir command);
CommandResult handle_command(AgentApp& app, RevealWorkspacePath command);
CommandResult handle_command(AgentApp& app, ReadWorkspaceFile command);

// Awaits work that runs on a worker; when the worker itself fails (its work threw, or it was
// cancelled), answers `kind` with `prefix` followed by the failure's text.
CommandResult worker_outcome(CommandResult work, AppErrorKind kind, std::string_view prefix);

}  // namespace agent::app::protocol
