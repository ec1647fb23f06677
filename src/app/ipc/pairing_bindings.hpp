// The device and pairing commands in the command table: the device list, this device, renaming,
// revoking and freezing devices; pairing from a new device (request, migration string, code
// confirmation, cancel) and on the approving device (pasted migration string, approval,
// rejection), and the approving side's check of requests pushed over the live connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "app/connection/app_handle.hpp"
#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/pairing/temporary_link.hpp"

namespace app::ipc {

// For the connection's application handle: checks a pushed migration request against the live
// connection and answers its description for pair://event, or nothing when it is refused.
std::shared_ptr<connection::PairingService> pairing_service(const CommandServices& services);

// `opener`: temporary connections to an account's home node (pairing from this device, freezing);
// `blocking`: where the device vault is opened before a pairing starts.
base::Status register_pairing_commands(Dispatcher& dispatcher, const CommandServices& services,
                                       std::shared_ptr<pairing::TemporaryLinkOpener> opener,
                                       boost::asio::any_io_executor blocking);

// The same with the mesh opener of the application (app/pairing/mesh_link_opener.hpp).
base::Status register_pairing_commands(Dispatcher& dispatcher, const CommandServices& services,
                                       boost::asio::any_io_executor blocking);

}  // namespace app::ipc
