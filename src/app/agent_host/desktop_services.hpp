// The desktop behind the agent application's dialogs and file browsing: its open dialogs shown
// through the shell's native file dialogs on the main thread, and folders and files shown in the
// desktop's file manager.
#pragma once

#include <memory>

#include "agent/app/workspace_browser.hpp"
#include "agent/app/workspace_dialogs.hpp"

namespace shell {
class FileDialogs;
}

namespace app::agent_host {

// `dialogs` outlives every application the host builds (the runtime owns both).
std::shared_ptr<agent::app::FileDialogHost> shell_dialog_host(shell::FileDialogs& dialogs);

// Opens folders with xdg-open and shows a file selected through the file manager's bus interface.
// Blocks its caller; the workspace methods call it on the blocking pool.
std::shared_ptr<agent::app::WorkspaceBrowser> desktop_file_browser();

}  // namespace app::agent_host
