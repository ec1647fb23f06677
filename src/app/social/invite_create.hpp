// Making an invite link: an unsigned invite naming the relays of the current connection and
// optionally a group and a channel, completed and signed by the home node, and answered as
// "quorvel://invite/" and the record in URL-safe base64 without padding.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/connection/connection_state.hpp"
#include "base/result.hpp"

namespace app::social {

inline constexpr const char* kInviteLinkPrefix = "quorvel://invite/";
inline constexpr const char* kInviteFederation = "quorvel";
inline constexpr std::chrono::milliseconds kInviteCallTimeout{10000};

// now + ttl seconds in milliseconds, 0 for a ttl of 0; saturates at 2^64 − 1.
std::uint64_t invite_expiry_ms(std::uint64_t now_ms, std::uint64_t ttl_secs);

// The node's invite must pass the same check as a pasted link (keys, signature, expiry), else
// the checker's text is the answer.
boost::asio::awaitable<base::Result<std::string>> invite_create(
    connection::ConnectionState& state, std::optional<std::string> group_id,
    std::optional<std::string> channel_id, std::uint64_t ttl_secs,
    std::chrono::milliseconds timeout = kInviteCallTimeout);

}  // namespace app::social
