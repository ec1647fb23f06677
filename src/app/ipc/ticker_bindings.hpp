// The status-bar ticker's command in the command table: ticker_feed, whose feeds are fetched on
// one blocking worker.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "app/ipc/dispatcher.hpp"

namespace app::ipc {

base::Status register_ticker_commands(Dispatcher& dispatcher, boost::asio::any_io_executor blocking);

}  // namespace app::ipc
