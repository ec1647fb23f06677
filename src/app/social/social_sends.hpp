// The user's own traffic to the home node under the send rule: channel posts, read markers
// and the presence word; and the reading of id lists for presence queries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/connection/connection_state.hpp"
#include "base/result.hpp"
#include "p2p/node_id.hpp"

namespace app::social {

using connection::AppHandle;

// Posts `body` (plain text or a rich post's JSON, unchanged) to the channel.
boost::asio::awaitable<base::Status> channel_publish(std::shared_ptr<connection::ConnectionState> state,
                                                     AppHandle app, std::string channel_id, std::string body);
// Tells the node that the conversation is read up to `read_up_to_ms`.
boost::asio::awaitable<base::Status> read_mark(std::shared_ptr<connection::ConnectionState> state,
                                               AppHandle app, std::string conversation,
                                               std::uint64_t read_up_to_ms);
// Sends the trimmed presence word, whatever it is.
boost::asio::awaitable<base::Status> presence_set(std::shared_ptr<connection::ConnectionState> state,
                                                  AppHandle app, std::string status);

// The keys of the texts that are entity ids, in order, duplicates kept; the others are left out.
std::vector<p2p::NodeId> collect_entity_ids(const std::vector<std::string>& texts);

}  // namespace app::social
