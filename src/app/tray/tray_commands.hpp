// The bodies of the page's tray commands, after their arguments were taken out:
// tray_sync, tray_notify, tray_prefs_get, tray_prefs_set and tray_test_notify.
#pragma once

#include <optional>
#include <string>

#include "app/tray/tray_host.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::tray {

// tray_sync: `model` as sent. A model that does not decode fails with the decoder's
// message (the caller words it as the argument error of "model") and changes nothing.
base::Result<base::Json> tray_sync_command(TrayContext& ctx, const base::Json& model);

// tray_notify: a JSON bool, whether a notification was shown.
base::Json tray_notify_command(TrayContext& ctx, const std::string& title, const std::string& body,
                               std::optional<bool> force);

base::Json tray_prefs_get_command(TrayContext& ctx);

base::Result<base::Json> tray_prefs_set_command(TrayContext& ctx, const base::Json& patch);

// tray_test_notify: null once the notification service took the test notification, else the
// Chinese cause.
base::Result<base::Json> tray_test_notify_command(TrayContext& ctx);

}  // namespace app::tray
