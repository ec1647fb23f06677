// Every command body the window reaches, registered on one dispatcher: the application's own
// areas, the tray, the shell's pickers and quit, the updater and the workbench host. The start-up
// registers them here, once, before the window exists; everything the services refer to outlives
// the dispatcher.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <vector>

#include "app/agent_host/host_bindings.hpp"
#include "app/ipc/app_bindings.hpp"
#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/ipc/shell_bindings.hpp"
#include "base/result.hpp"

namespace app::tray {
class TrayStateSlot;
}
namespace app::updater {
struct UpdaterApp;
}

namespace app::runtime {

struct WindowCommandServices {
  const ipc::CommandServices& services;
  ipc::ShellServices shell;
  boost::asio::any_io_executor blocking;
  tray::TrayStateSlot& tray;
  ipc::AppCommandServices app;
  std::shared_ptr<const updater::UpdaterApp> updater;
  agent_host::HostCommandServices host;
};

// Registers every body; answers the failures of the registrations (a name without a row in the
// command table, a name given two bodies), in the order they happened.
std::vector<base::Error> register_window_commands(ipc::Dispatcher& dispatcher,
                                                  const WindowCommandServices& services);

}  // namespace app::runtime
