// Re-establishing a dead connection on the endpoint it already has: the endpoint is
// told that the network changed, the identity logs in again as its device, the new
// client takes the old one's place in the slot and the page hears of it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "app/connection/connection_state.hpp"
#include "base/result.hpp"
#include "mesh_client/connection_link.hpp"
#include "p2p/endpoint.hpp"

namespace app::connection {

inline constexpr const char* kNoReconnectContextText = "无重连上下文（尚未成功连接过）";
inline constexpr const char* kNoConnectionToReuseText = "无既有连接可复用（已断开）";
inline constexpr const char* kReconnectTimeoutText = "重连超时（12s）";

// `expected` is the generation of the connection that the caller found dead; when
// the slot holds another one, someone else has already replaced it and the call
// succeeds at once. After "reconnecting" was emitted, a failure is reported to the
// page as {"type":"reconnect_failed","error":text}.
boost::asio::awaitable<base::Status> connection_reconnect(std::shared_ptr<ConnectionState> state,
                                                          AppHandle app, std::uint64_t expected);

// How the connection renews itself under its users (connection_link.hpp): a new connection to
// `node` on the same endpoint, signed in as a reconnect signs in, with no event for the page.
mesh_client::Renewal connection_renewal(std::weak_ptr<ConnectionState> state, AppHandle app,
                                        p2p::Endpoint endpoint, p2p::NodeId node, std::string display_name);

}  // namespace app::connection
