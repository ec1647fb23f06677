// Registers the local model proxy and grant commands (src/app/llm/proxy_commands.hpp).
#pragma once

#include <chrono>

#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/llm/proxy_server.hpp"

namespace app::ipc {

// The least time a proxy gives a forwarded call (30 s) and the ports a proxy without an address
// looks through; tests shorten the one and move the other.
base::Status register_proxy_commands(Dispatcher& dispatcher, const CommandServices& services,
                                     std::chrono::seconds min_timeout = std::chrono::seconds(30),
                                     llm::ProxyPorts ports = {});

}  // namespace app::ipc
