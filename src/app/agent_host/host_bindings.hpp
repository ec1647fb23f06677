// The window's workbench commands: zel_start, zel_status, zel_restart, zel_cfg_get, zel_cfg_set,
// and the two that carry agent requests, agent (one request text, the whole reply) and send_stream
// (one message, its stream forwarded as events of the window under the name the page chose).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <string>
#include <string_view>

#include "app/agent_host/workbench_host.hpp"
#include "app/ipc/dispatcher.hpp"
#include "base/json_fwd.hpp"

namespace app::agent_host {

// The prefix of a worker's failure in the answers of agent and send_stream.
inline constexpr const char* kTaskFailedText = "task failed: ";

// The reply agent gives itself for login, logout, auth_user, auth_token and current_user while the
// shim is on: the local user, compact.
std::string shim_reply_text();

// With the shim on: true when `payload` is JSON whose "cmd" is one of the five sign-in requests.
bool is_shimmed_request(std::string_view payload);

// Event names the window accepts: letters, digits, "-", "/", ":" and "_", at least one.
bool is_event_name(std::string_view name);

// `host` and `emit` outlive the dispatcher.
struct HostCommandServices {
  WorkbenchHost& host;
  DataDirFn data_dir;
  EmitFn emit;
};

// The commands that reach the workbench host (a start, its status, agent requests): they wait for
// the autostart when it has not run yet.
inline constexpr std::array<std::string_view, 5> kWorkbenchHostCommands{
    "zel_start", "zel_status", "zel_restart", "agent", "send_stream"};

base::Status register_agent_host_commands(ipc::Dispatcher& dispatcher, const HostCommandServices& services);

}  // namespace app::agent_host
