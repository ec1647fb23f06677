// The vault's commands in the command table: set-up, status, device, identities, unlock,
// recovery and the maintenance commands of the security pane.
#pragma once

#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"

namespace app::ipc {

base::Status register_vault_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace app::ipc
