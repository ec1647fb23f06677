// The application's own command around the window: app_quit, which ends the process at the end
// of the page's quit sequence. The workbench's attachment picker is the agent host's
// (app/agent_host/attachment_picker.hpp).
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "app/ipc/dispatcher.hpp"

namespace app::ipc {

// What app_quit reaches of the tray: its quitting flag and the process exit (with the shell's
// clean-up). Nothing while the tray does not exist yet.
struct QuitTarget {
  std::atomic<bool>* quitting = nullptr;
  std::function<void(int code)> exit;
};
using QuitTargetLookup = std::function<std::optional<QuitTarget>()>;

struct AppCommandServices {
  QuitTargetLookup quit_target;
};

base::Status register_app_commands(Dispatcher& dispatcher, const AppCommandServices& services);

}  // namespace app::ipc
