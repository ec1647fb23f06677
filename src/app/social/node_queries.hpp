// Reads of the home node's social state: a channel's stored posts from a sequence number on,
// and the live presence of a list of entities.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/connection/connection_state.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "mesh/records.hpp"

namespace app::social {

inline constexpr std::chrono::milliseconds kNodeQueryTimeout{10000};

// One page of a channel's stored posts after `since_seq`, as the node answers it ("channel.backfill").
boost::asio::awaitable<base::Result<mesh::ChannelLog>> channel_log_page(const mesh_client::MeshClient& client,
                                                                        const p2p::NodeId& channel,
                                                                        std::uint64_t since_seq,
                                                                        std::chrono::milliseconds timeout);

// A JSON array of channel message objects, in the node's order. The newest seq it shows (or
// `since_seq`, the page's own) is noted for the channel's publishes.
boost::asio::awaitable<base::Result<base::Json>> channel_backfill(
    connection::ConnectionState& state, std::string channel_id, std::uint64_t since_seq,
    std::chrono::milliseconds timeout = kNodeQueryTimeout);

// A JSON object from id text to presence word; {} when the node's answer is not such an object.
boost::asio::awaitable<base::Result<base::Json>> presence_query(
    connection::ConnectionState& state, std::vector<std::string> ids,
    std::chrono::milliseconds timeout = kNodeQueryTimeout);

}  // namespace app::social
