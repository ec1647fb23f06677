// Keeping a connection to a node honest: the ping, the bye before a connection is dropped, and
// the bounded close of an endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "base/result.hpp"
#include "mesh_client/mesh_client.hpp"
#include "p2p/endpoint.hpp"

namespace mesh_client {

inline constexpr std::string_view kByeReason = "bye";

// One ping (kind 4) and its reply; the exchange's error text otherwise. No deadline.
boost::asio::awaitable<base::Status> send_ping(MeshClient& client);

// The bye (kind 3, gram id 1) within `limit`, whatever comes back, then closes the
// connection with code 0 and reason "bye".
boost::asio::awaitable<void> send_bye(MeshClient& client, std::chrono::milliseconds limit);

// The bye from `sender` on one connection within `limit`, then its close with code 0 and "bye".
boost::asio::awaitable<void> send_bye_on(p2p::Connection connection, p2p::NodeId sender,
                                         std::chrono::milliseconds limit);

// Closes the endpoint, abandoning the wait after `limit`.
boost::asio::awaitable<void> client_shutdown(p2p::Endpoint endpoint, std::chrono::milliseconds limit);

}  // namespace mesh_client
