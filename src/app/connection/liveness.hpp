// Keeping the connection honest: the ping and the probe task that raises the roaming
// signal when the node stops answering, the bye before a connection is dropped, and
// the bounded close of an endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/connection/connection_state.hpp"
#include "base/result.hpp"
#include "mesh_client/mesh_client.hpp"
#include "p2p/endpoint.hpp"

namespace app::connection {

inline constexpr std::string_view kByeReason = "bye";

// One ping (kind 4) and its reply; the exchange's error text otherwise. No deadline.
boost::asio::awaitable<base::Status> send_ping(mesh_client::MeshClient& client);

// The bye (kind 3, gram id 1) within `limit`, whatever comes back, then closes the
// connection with code 0 and reason "bye".
boost::asio::awaitable<void> send_bye(mesh_client::MeshClient& client, std::chrono::milliseconds limit);

// Closes the endpoint, abandoning the wait after `limit`.
boost::asio::awaitable<void> client_shutdown(p2p::Endpoint endpoint, std::chrono::milliseconds limit);

// Pings the connection of `generation` every probe interval and raises the roaming
// signal when a ping goes unanswered or the connection has closed. Ends when the
// state is gone, the slot is empty or holds another generation.
boost::asio::awaitable<void> probe_connection(std::weak_ptr<ConnectionState> state, std::uint64_t generation,
                                              SignalSender roam);

}  // namespace app::connection
