#include "app/tray/tray_bindings.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "app/tray/tray_commands.hpp"

namespace app::tray {
namespace tray_bindings_detail {

using ipc::CommandArgs;
using ipc::CommandResult;

std::string missing_state_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// Runs `body` with the tray, or answers the missing-state error.
template <class Body>
ipc::SyncBody with_tray(TrayStateSlot& slot, Body body) {
  return [&slot, body](const CommandArgs& args) -> CommandResult {
    TrayContext* ctx = slot.get();
    if (ctx == nullptr) return base::fail(missing_state_text(args.command()));
    return body(*ctx, args);
  };
}

}  // namespace tray_bindings_detail

base::Status register_tray_commands(ipc::Dispatcher& dispatcher, TrayStateSlot& slot) {
  namespace d = tray_bindings_detail;
  using d::CommandArgs;
  using d::CommandResult;
  auto done = dispatcher.register_sync(
      "tray_sync", d::with_tray(slot, [](TrayContext& ctx, const CommandArgs& args) -> CommandResult {
        auto synced = tray_sync_command(ctx, args.json("model"));
        if (!synced)
          return base::fail(ipc::argument_error_text("model", args.command(), synced.error().message),
                            base::ErrorKind::InvalidInput);
        return synced;
      }));
  if (!done) return done;
  done = dispatcher.register_sync(
      "tray_notify", d::with_tray(slot, [](TrayContext& ctx, const CommandArgs& args) -> CommandResult {
        return tray_notify_command(ctx, args.text("title"), args.text("body"), args.opt_flag("force"));
      }));
  if (!done) return done;
  done = dispatcher.register_sync(
      "tray_prefs_get", d::with_tray(slot, [](TrayContext& ctx, const CommandArgs&) -> CommandResult {
        return tray_prefs_get_command(ctx);
      }));
  if (!done) return done;
  done = dispatcher.register_sync(
      "tray_prefs_set", d::with_tray(slot, [](TrayContext& ctx, const CommandArgs& args) -> CommandResult {
        return tray_prefs_set_command(ctx, args.json("patch"));
      }));
  if (!done) return done;
  return dispatcher.register_sync(
      "tray_test_notify", d::with_tray(slot, [](TrayContext& ctx, const CommandArgs&) -> CommandResult {
        return tray_test_notify_command(ctx);
      }));
}

}  // namespace app::tray
