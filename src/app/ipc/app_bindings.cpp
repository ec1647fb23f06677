#include "app/ipc/app_bindings.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "app/ipc/command_args.hpp"

namespace app::ipc {
namespace app_bindings_detail {

CommandResult app_quit(const QuitTargetLookup& lookup, const CommandArgs& args) {
  std::optional<QuitTarget> target = lookup ? lookup() : std::nullopt;
  if (!target || target->quitting == nullptr) return base::fail(state_not_managed_text(args.command()));
  // Set before the exit, so that a close event delivered while the process ends is not turned
  // into hiding to the tray.
  target->quitting->exchange(true);
  if (target->exit) target->exit(0);
  return base::Json(nullptr);
}

}  // namespace app_bindings_detail

base::Status register_app_commands(Dispatcher& dispatcher, const AppCommandServices& services) {
  namespace d = app_bindings_detail;
  return dispatcher.register_sync("app_quit", [lookup = services.quit_target](const CommandArgs& args) {
    return d::app_quit(lookup, args);
  });
}

}  // namespace app::ipc
