// The roaming supervisor: takes the roaming signal's messages as requests to test the
// connection and heals a connection that fails the test, with growing pauses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/connection/connection_state.hpp"

namespace app::connection {

// Runs until the roaming signal's queue ends (once every sender is gone).
boost::asio::awaitable<void> roam_self_heal(std::weak_ptr<ConnectionState> state, AppHandle app,
                                            SignalReceiver signal);

// Creates the roaming signal, keeps its sending end in the state and starts the
// supervisor on `executor`. Does nothing when the signal was set already.
void start_roaming(const std::shared_ptr<ConnectionState>& state, const AppHandle& app,
                   boost::asio::any_io_executor executor);

}  // namespace app::connection
