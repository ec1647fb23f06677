// The send_to command: one text to one peer over the live connection, with one
// reconnect and one retry when the connection turns out to be dead.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app/connection/connection_state.hpp"
#include "base/result.hpp"

namespace app::connection {

inline constexpr const char* kUndeliveredAfterReconnectText = "发送失败：重连后仍无法送达";

// Answers the reference gram id of the node's reply (0 when none) or an error text.
boost::asio::awaitable<base::Result<std::uint64_t>> send_to(std::shared_ptr<ConnectionState> state,
                                                            AppHandle app, std::string target,
                                                            std::string text);

}  // namespace app::connection
