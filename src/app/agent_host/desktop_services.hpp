// The desktop behind the agent application's dialogs, file browsing and open-with requests: its open
// dialogs shown through the shell's native file dialogs on the main thread, folders and files shown
// in the desktop's file manager, and programs and their icons for opening memory files.
#pragma once

#include <chrono>
#include <memory>

#include "agent/app/agent_app.hpp"
#include "agent/app/workspaces/workspace_browser.hpp"
#include "agent/app/workspaces/workspace_dialogs.hpp"
#include "shell/opener.hpp"

namespace shell {
class FileDialogs;
}

namespace app::agent_host {

// `dialogs` outlives every application the host builds (the runtime owns both).
std::shared_ptr<agent::app::FileDialogHost> shell_dialog_host(shell::FileDialogs& dialogs);

// Opens folders with xdg-open and shows a file selected through the file manager's bus interface.
// An opener that ends with an error within `hand_over` is a failure in the user's words.
// Blocks its caller; the workspace methods call it on the blocking pool.
std::shared_ptr<agent::app::WorkspaceBrowser> desktop_file_browser(
    std::chrono::steady_clock::duration hand_over = shell::kOpenerHandOver);

// The whole desktop layer of the agent applications: the shell's dialogs, the file manager above,
// programs started detached with argument vectors, and icons from the GTK icon theme (drawn on the
// main thread), with one icon cache for the process. Made once; every build gets a copy.
agent::app::AgentDesktop shell_agent_desktop(shell::FileDialogs& dialogs);

}  // namespace app::agent_host
