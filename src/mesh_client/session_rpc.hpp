// Typed calls of the node methods that several commands share. Each sends the
// client's self_id, turns ok false into its error text and adds no deadline.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "mesh/records.hpp"
#include "mesh_client/call_error.hpp"
#include "mesh_client/mesh_client.hpp"

namespace mesh_client {

boost::asio::awaitable<CallResult<void>> rpc_presence_set(const MeshClient& client, std::string_view status);
boost::asio::awaitable<CallResult<void>> rpc_channel_publish(const MeshClient& client,
                                                             const p2p::NodeId& channel_id,
                                                             std::string_view text);
boost::asio::awaitable<CallResult<void>> rpc_read_mark(const MeshClient& client,
                                                       const p2p::NodeId& conversation,
                                                       std::uint64_t read_up_to_ms);
boost::asio::awaitable<CallResult<mesh::BlobData>> rpc_blob_get(const MeshClient& client, mesh::BlobRef ref);
boost::asio::awaitable<CallResult<mesh::BlobRef>> rpc_blob_put(const MeshClient& client, base::Bytes data,
                                                               std::string_view mime);
// method: "group.create", "group.join", "group.kick", ...
boost::asio::awaitable<CallResult<void>> rpc_group_op(const MeshClient& client, std::string_view method,
                                                      mesh::GroupOp op);
// method: "channel.create", "channel.sub", "channel.unsub", "channel.set_meta"
boost::asio::awaitable<CallResult<void>> rpc_channel_op(const MeshClient& client, std::string_view method,
                                                        mesh::ChannelOp op);
// A plain-text parameter ("text/plain"); the result's value read as UTF-8.
boost::asio::awaitable<CallResult<std::string>> session_call_raw(const MeshClient& client,
                                                                 std::string_view method,
                                                                 std::string_view text);

}  // namespace mesh_client
