// What every command handler of the request router is: a coroutine on the agent runtime that takes
// the application and its command's parameters and yields the reply's data or the command's error.
//
// Handlers are overloads of `handle_command(AgentApp&, Command)`, one per command type, declared in
// one header per group of commands; the router visits the decoded request and calls the overload of
// the alternative it holds, so a command without a handler does not compile.
//
// A command whose parameters hold a generic value from the page (a form's payload, a connector's
// configuration, a bundle) is taken as `Command&&`: the parameters stay in the request, which the
// router holds until the handler's work is done and which gives such values back without
// allocating when it goes. A copy of the handler's own would be destroyed by the library, which
// allocates to do it: with memory short, that ends the process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/protocol/app_request.hpp"

namespace agent::app {
struct AgentApp;
}

namespace agent::app::protocol {

using CommandResult = boost::asio::awaitable<AppResult<Json>>;

namespace command_handler_detail {
template <class Command, std::size_t I = 0>
consteval std::size_t index_of() {
  if constexpr (I == kAppCommandCount)
    return I;
  else if constexpr (std::is_same_v<Command, std::variant_alternative_t<I, AppRequestVariant>>)
    return I;
  else
    return index_of<Command, I + 1>();
}
}  // namespace command_handler_detail

// The command's index in the command table.
template <class Command>
inline constexpr std::size_t kCommandIndex = command_handler_detail::index_of<Command>();

inline AppError bad_request_error(std::string text) {
  return AppError{AppErrorKind::BadRequest, std::move(text)};
}
inline AppError not_found_error(std::string text) {
  return AppError{AppErrorKind::NotFound, std::move(text)};
}
inline AppError auth_error(std::string text) { return AppError{AppErrorKind::Auth, std::move(text)}; }

// Runs a synchronous service call (one that reads or writes files, or waits) on the application's
// blocking pool, so the runtime thread goes on meanwhile; inline when the application has no pool.
CommandResult blocking_command(AgentApp& app, std::move_only_function<AppResult<Json>()> call);

}  // namespace agent::app::protocol
