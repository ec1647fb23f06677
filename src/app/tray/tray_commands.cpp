#include "app/tray/tray_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/tray/tray_model.hpp"
#include "app/tray/tray_prefs_commands.hpp"
#include "app/tray/tray_signals.hpp"

namespace app::tray {

base::Result<base::Json> tray_sync_command(TrayContext& ctx, const base::Json& model) {
  auto decoded = decode_tray_model_value(model);
  if (!decoded) return base::fail(decoded.error().display(), base::ErrorKind::InvalidInput);
  sync_tray_model(ctx, std::move(*decoded));
  return base::Json();
}

base::Json tray_notify_command(TrayContext& ctx, const std::string& title, const std::string& body,
                               std::optional<bool> force) {
  return notify_new_message(ctx, title, body, force);
}

base::Json tray_prefs_get_command(TrayContext& ctx) { return prefs_view(ctx); }

base::Result<base::Json> tray_prefs_set_command(TrayContext& ctx, const base::Json& patch) {
  return apply_prefs_patch(ctx, patch);
}

base::Result<base::Json> tray_test_notify_command(TrayContext& ctx) {
  if (!send_test_notification(ctx)) return base::fail(kNoNotificationServiceText);
  return base::Json();
}

}  // namespace app::tray
