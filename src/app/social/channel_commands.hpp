// The channel commands: thin front doors to the home node's channel methods. Each takes the
// live connection once, makes one call without reconnecting and answers the call's text on
// failure; nothing is kept locally.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/connection_state.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::social {

inline constexpr std::size_t kAvatarLimitBytes = 131072;
inline constexpr std::size_t kCoverLimitBytes = 262144;
inline constexpr const char* kAvatarTooLargeText = "头像过大（请用更小的图）";
inline constexpr const char* kCoverTooLargeText = "封面过大（请用更小的图）";
inline constexpr const char* kNoPayloadText = "no payload";
// The limit of one channel call (the node is told the same through the command).
inline constexpr std::chrono::milliseconds kChannelCallTimeout{10000};

struct ChannelMeta {
  std::string channel_id;
  std::string name;
  std::string topic;
  std::string avatar;
  std::optional<std::string> cover;
};

using connection::ConnectionState;
using std::chrono::milliseconds;

// The new channel's id (64 lower-case hexadecimal digits).
boost::asio::awaitable<base::Result<std::string>> channel_create(ConnectionState& state, std::string name,
                                                                 std::string topic, std::string avatar,
                                                                 milliseconds timeout = kChannelCallTimeout);
// A JSON array of channel objects, in the node's order.
boost::asio::awaitable<base::Result<base::Json>> channel_list(ConnectionState& state,
                                                              milliseconds timeout = kChannelCallTimeout);
boost::asio::awaitable<base::Status> channel_sub(ConnectionState& state, std::string channel_id,
                                                 std::string name,
                                                 milliseconds timeout = kChannelCallTimeout);
boost::asio::awaitable<base::Status> channel_unsub(ConnectionState& state, std::string channel_id,
                                                   milliseconds timeout = kChannelCallTimeout);
boost::asio::awaitable<base::Status> channel_set_meta(ConnectionState& state, ChannelMeta meta,
                                                      milliseconds timeout = kChannelCallTimeout);

}  // namespace app::social
