// The router of decoded workbench requests: the log-in gate, then the command's handler, chosen by
// the command's index in the table. It runs on the agent runtime, so a command that awaits (a whole
// turn for "send") holds no thread while it waits; a command whose wait (command_wait below) allows
// it may run on its caller's executor instead. It keeps no state between requests and takes no
// lock of its own; each lock a command takes belongs to the service it calls.
//
// Gate: while the application holds a portal client and nobody is logged in, every command except
// "login", "register", "ui_config" and "current_user" is answered auth_error "未登录：请先登录门户账号"
// without running. The check is made once, before the command starts.
//
// An exception that escapes a command is logged and answered as agent_error with a Chinese cause
// (kOutOfMemoryText when memory ran out, else kInternalFailureText), so every request still gets
// its one reply and the user never reads the library's English.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <string_view>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/protocol/app_request.hpp"

namespace agent::app {
struct AgentApp;
}

namespace agent::app::protocol {

inline constexpr std::string_view kNotLoggedInText = "未登录：请先登录门户账号";
inline constexpr std::string_view kInternalFailureText = "内部故障，请求未能完成（详情已写入日志）";

// The cause shown for an exception that escaped a command or a turn: kOutOfMemoryText when memory
// ran out, else kInternalFailureText.
std::string_view escaped_failure_text(const std::exception_ptr& failure);

// Whether the command runs without a logged-in user when a portal is configured.
bool runs_before_login(std::size_t command);

// How a command's handler waits, which tells a caller where the request may run:
//   Immediate  it answers from the services' locked state in memory and never suspends;
//   Blocking   its one wait is its synchronous call on the blocking pool (blocking_command), which
//              resumes the handler on the caller's own executor, and its reply stays small;
//   Runtime    it waits on the agent runtime (a turn, a socket, a timer, an async lock, a dialog),
//              wakes what waits there, or answers a reply that can run to megabytes.
// Immediate and Blocking commands may run on any executor; Runtime ones belong on the agent runtime.
enum class CommandWait { Immediate, Blocking, Runtime };
CommandWait command_wait(std::size_t command);

// Success is always {"ok":true,"data":…}.
boost::asio::awaitable<AppResult<AppReply>> dispatch_agent_request(AgentApp& app, AppRequest request);

}  // namespace agent::app::protocol
