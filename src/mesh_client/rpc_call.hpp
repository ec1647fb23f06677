// Calling a method of the node: one Command frame on its own stream, one
// CommandResult back. Replies are matched by their stream, so every call carries
// correlation id 1 and gram id 1.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mesh/records.hpp"
#include "mesh_client/call_error.hpp"
#include "mesh_client/mesh_client.hpp"

namespace mesh_client {

// Informs the node only; the caller owns any deadline.
inline constexpr std::uint32_t kRpcTimeoutMs = 10000;
inline constexpr std::string_view kCommandTypeUrl = "quorvel.v1.Command";

// The node's CommandResult as received (ok false included). An empty `params` is sent as no
// params field.
boost::asio::awaitable<CallResult<mesh::CommandResult>> rpc_call(const MeshClient& client,
                                                                 std::string_view method, mesh::Any params,
                                                                 const p2p::NodeId& sender);

// rpc_call from this client's own id under a deadline of the caller's: a call not answered in
// `timeout` fails with the time-out case ("call timed out").
boost::asio::awaitable<CallResult<mesh::CommandResult>> rpc_call_within(
    const MeshClient& client, std::string_view method, mesh::Any params,
    std::chrono::steady_clock::duration timeout);

// The next result of a streamed call; nothing once its results are over.
boost::asio::awaitable<std::optional<mesh::CommandResult>> next_result(QueueReceiver<mesh::Gram>& stream);

}  // namespace mesh_client
