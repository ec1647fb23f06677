// The mesh connection's commands in the command table: connect, the message sends, im_ready,
// disconnect, my_id, and lock, which drops the live connection before it locks the vault.
//
// Gram ids cross into the page as decimal texts: a JavaScript number loses ids above 2^53.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/connection/app_handle.hpp"
#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"

namespace app::ipc {

// The application as the connection sees it: the page's events through `services.emit`, the
// identity keys of the vault in `services.state` and the approving side of pairing.
connection::AppHandle connection_app_handle(const CommandServices& services);

// The account's connection closed, and the proxies that ran through it with it: every command that
// ends a connection (a log-out, a lock, a new log-in, an account's log-in or registration) takes
// this one step.
boost::asio::awaitable<void> end_connection(CommandServices services);

// `blocking`: where the vault's part of `lock` (its audit line) runs.
base::Status register_connection_commands(Dispatcher& dispatcher, const CommandServices& services,
                                          boost::asio::any_io_executor blocking);

}  // namespace app::ipc
