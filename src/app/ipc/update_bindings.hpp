// Registers the updater's commands: check_update (the check through the loopback check proxy)
// and download_and_install (the update run). get_app_version lives with the shell commands.
#pragma once

#include <memory>

#include "app/ipc/dispatcher.hpp"
#include "app/updater/update_basics.hpp"

namespace app::ipc {

base::Status register_update_commands(Dispatcher& dispatcher, std::shared_ptr<const updater::UpdaterApp> app);

}  // namespace app::ipc
