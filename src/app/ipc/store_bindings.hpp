// The local store's commands in the command table: the chat log, the catalogue, the node-service
// list, the profiles, the page's key-value file and the cached blobs.
#pragma once

#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"

namespace app::ipc {

base::Status register_store_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace app::ipc
