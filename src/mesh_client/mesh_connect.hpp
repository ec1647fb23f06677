// Dialling a mesh node: the connection with protocol "quorvel/0" becomes a client
// whose reader task runs on its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "base/result.hpp"
#include "mesh_client/call_error.hpp"
#include "mesh_client/mesh_client.hpp"
#include "mesh_client/mesh_reader.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/node_address.hpp"
#include "p2p/transport_error.hpp"

namespace mesh_client {

boost::asio::awaitable<std::expected<p2p::Connection, p2p::TransportError>> transport_connect(
    p2p::Endpoint& endpoint, p2p::NodeAddress address);

// A connection to `node` known by its id alone, on an endpoint that reached it before: how a
// connection is renewed (connection_link.hpp). The error is the transport's display text.
boost::asio::awaitable<base::Result<p2p::Connection>> dial_node_again(p2p::Endpoint endpoint,
                                                                      p2p::NodeId node);

// Exchanges nothing on the connection; a failure is the transport error's display text.
boost::asio::awaitable<CallResult<MeshClient>> mesh_connect(p2p::Endpoint& endpoint, p2p::NodeAddress address,
                                                            ReaderOptions options = {});

}  // namespace mesh_client
