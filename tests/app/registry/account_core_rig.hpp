// The account node's stand-ins with one application core that has the account commands, as the
// account command tests start and end them.
#pragma once

#include <memory>

#include "app/ipc/account_bindings.hpp"
#include "app/ipc/app_core.hpp"
#include "app/registry/account_node_rig.hpp"

namespace registry_test {

struct AccountCoreRig : AccountNodeRig {
  // The core on the rig's runtime, and how registering its account commands went.
  base::Status open_account_core() {
    core = std::make_unique<ipc_test::AppCore>(runtime);
    return app::ipc::register_account_commands(core->dispatcher(), core->services(),
                                               runtime.blocking_executor());
  }

  // The core disconnected if it was opened, then the stand-ins stopped.
  void close_account_core() {
    if (core) (void)core->call("disconnect");
    stop_account_node();
  }

  std::unique_ptr<ipc_test::AppCore> core;
};

}  // namespace registry_test
