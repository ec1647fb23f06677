// The activity-bar commands in the command table. A user entry is loaded into a frame of the
// page, so its "url" may only name an http(s) page, a blank frame or one of the app's own pages.
#pragma once

#include <string_view>

#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"

namespace app::ipc {

inline constexpr const char* kActbarUrlRefusedText = "入口地址只能是 http(s) 链接或本应用的页面";

// True when a frame may load `url`: http:// or https:// (any letter case), "about:blank", the
// app's own scheme, or a path relative to the app's page (no scheme, not "//host").
bool is_allowed_actbar_url(std::string_view url);

base::Status register_actbar_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace app::ipc
