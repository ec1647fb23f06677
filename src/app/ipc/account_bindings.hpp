// The account commands in the command table: the registry's domains (account_domains,
// account_suggest) and registration, log-in, reset and password change of an account at its home
// node (account_register, account_login, account_reset, account_passwd).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"

namespace app::ipc {

// `blocking`: the registry's requests and the device vault run there.
base::Status register_account_commands(Dispatcher& dispatcher, const CommandServices& services,
                                       boost::asio::any_io_executor blocking);

}  // namespace app::ipc
