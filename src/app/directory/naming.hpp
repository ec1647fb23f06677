// Names at the home node: claiming a local part under the node's own domain, and looking a
// handle ("local@domain") up by name or by key. Each command asks the node once over the live
// connection; no name record is kept or checked here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "app/connection/connection_state.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::directory {

inline constexpr std::chrono::milliseconds kNameCallTimeout{10000};
inline constexpr const char* kNoPayloadText = "no payload";

// The handle of the record the node issued, as a JSON text.
boost::asio::awaitable<base::Result<base::Json>> name_claim(
    connection::ConnectionState& state, std::string local_part,
    std::chrono::milliseconds timeout = kNameCallTimeout);
// The key of the first record as 64 hexadecimal digits; null when the node knows none.
boost::asio::awaitable<base::Result<base::Json>> name_resolve(
    connection::ConnectionState& state, std::string name,
    std::chrono::milliseconds timeout = kNameCallTimeout);
// The handle of the first record for the key; null when the node knows none.
boost::asio::awaitable<base::Result<base::Json>> name_reverse(
    connection::ConnectionState& state, std::string pubkey,
    std::chrono::milliseconds timeout = kNameCallTimeout);

}  // namespace app::directory
