// The group commands: each asks the home node once over the live connection and relays its
// verdict; who may do what is the node's rule, and nothing of a group is kept here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/connection/connection_state.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::social {

inline constexpr std::chrono::milliseconds kGroupCallTimeout{10000};

// The arguments of one group operation; an argument left out is neither checked nor sent.
struct GroupOpArgs {
  std::string group_id;
  std::optional<std::string> target;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<std::string> avatar;  // refused above 131072 bytes before anything else
};

// A JSON array of group objects, in the node's order.
boost::asio::awaitable<base::Result<base::Json>> group_list(
    connection::ConnectionState& state, std::chrono::milliseconds timeout = kGroupCallTimeout);

// Creates a group under a fresh random id and answers that id (64 lower-case hexadecimal digits).
boost::asio::awaitable<base::Result<std::string>> group_create(
    connection::ConnectionState& state, std::string name,
    std::chrono::milliseconds timeout = kGroupCallTimeout);

// "group.join", "group.leave", "group.dissolve", "group.add", "group.kick", "group.promote",
// "group.demote", "group.rename" or "group.set_meta" with the given arguments.
boost::asio::awaitable<base::Status> group_op(connection::ConnectionState& state, std::string_view method,
                                              GroupOpArgs args,
                                              std::chrono::milliseconds timeout = kGroupCallTimeout);

}  // namespace app::social
