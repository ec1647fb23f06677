// Connecting as a device of an identity: the dial, then "device.hello" with the
// device certificate as the very first exchange.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "mesh/records.hpp"
#include "mesh_client/call_error.hpp"
#include "mesh_client/mesh_client.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/node_address.hpp"

namespace mesh_client {

inline constexpr std::string_view kHelloRejectedReason = "hello rejected";
// How long a failed hello waits to learn why the connection closed.
inline constexpr std::chrono::milliseconds kHelloCloseWait{500};

// On acceptance the client's self_id is the certificate's account. A refusal closes
// the connection (code 0, "hello rejected") and answers the node's error text.
boost::asio::awaitable<CallResult<MeshClient>> device_hello(p2p::Endpoint& endpoint, p2p::NodeAddress address,
                                                            const mesh::DeviceCert& cert);

// The hello alone, on a client that is connected already (a renewed connection): the
// node's answer, with self_id set to the account on acceptance. Nothing is closed.
boost::asio::awaitable<CallResult<mesh::CommandResult>> hello_on(MeshClient& client,
                                                                 const mesh::DeviceCert& cert);

// device_hello with a certificate, a plain dial without one; errors as display text.
boost::asio::awaitable<std::expected<MeshClient, std::string>> dial_or_hello(p2p::Endpoint& endpoint,
                                                                             p2p::NodeAddress address,
                                                                             const mesh::DeviceCert* cert);

}  // namespace mesh_client
