// Keeping the connection honest: the probe task that raises the roaming signal when the node
// stops answering, on the ping, bye and bounded endpoint close of mesh_client/link_control.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/connection/connection_state.hpp"
#include "base/result.hpp"
#include "mesh_client/link_control.hpp"
#include "mesh_client/mesh_client.hpp"
#include "p2p/endpoint.hpp"

namespace app::connection {

using mesh_client::client_shutdown;
using mesh_client::kByeReason;
using mesh_client::send_bye;
using mesh_client::send_ping;

// Pings the connection of `generation` every probe interval and raises the roaming
// signal when a ping goes unanswered or the connection has closed. Ends when the
// state is gone, the slot is empty or holds another generation.
boost::asio::awaitable<void> probe_connection(std::weak_ptr<ConnectionState> state, std::uint64_t generation,
                                              SignalSender roam);

// Raises the roaming signal as soon as the connection of `generation` ends while it is still the
// stored one: a link the transport gave up (a stalled node leaves the client's side idle past its
// limit, while the node, waking, goes on handing frames to it) is tested and replaced at once,
// not at the next probe. `link` is the stored client's connection.
boost::asio::awaitable<void> watch_link_end(std::weak_ptr<ConnectionState> state, std::uint64_t generation,
                                            mesh_client::ConnectionLink link, SignalSender roam);

}  // namespace app::connection
