// The message sends of the page (send_to, send_group, send_rich): one frame over the live
// connection, with one reconnect and one retry when the connection turns out to be dead.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/connection_state.hpp"
#include "base/result.hpp"

namespace app::connection {

inline constexpr const char* kUndeliveredAfterReconnectText = "发送失败：重连后仍无法送达";

// What one send writes: a text to a peer or a group, or a rich message (the page's JSON
// description, sent unchanged) to a peer or a group.
enum class MessageSend { Text, GroupText, Rich, GroupRich };

// One attempt of a send on the client given: a frame id (0 when there is none to answer), or
// the attempt's error; a time-out of the call itself is an error of kind Timeout.
using SendAttempt = std::function<boost::asio::awaitable<base::Result<std::uint64_t>>(
    std::shared_ptr<mesh_client::MeshClient> client)>;

// Asked on the new connection before the retry: whether the first attempt, whose answer was lost,
// reached the node after all. Its answer (as an attempt's) when it did; nothing when it did not or
// when the node cannot tell.
using LandedCheck = std::function<boost::asio::awaitable<std::optional<std::uint64_t>>(
    std::shared_ptr<mesh_client::MeshClient> client)>;

// The send rule of every message, post, read marker and presence word: the live connection
// ("尚未连接" without one), the attempt under the send deadline, and after a missed deadline or
// on a connection that turned out closed one reconnect and one retry on the new connection. A
// failed reconnect, or a retry that misses its deadline, raises the roaming signal. With `landed`,
// the retry is made only when `landed` (under the send deadline too) does not find the first
// attempt on the node.
boost::asio::awaitable<base::Result<std::uint64_t>> run_send_rule(std::shared_ptr<ConnectionState> state,
                                                                  AppHandle app, SendAttempt attempt,
                                                                  LandedCheck landed = nullptr);

// Sends `body` to `target` (64 hexadecimal digits) under the send rule: a deadline per
// attempt, and after a missed deadline or on a closed connection one reconnect and one
// retry. Answers the reference gram id of the node's reply (0 when none) or an error text.
boost::asio::awaitable<base::Result<std::uint64_t>> send_message(std::shared_ptr<ConnectionState> state,
                                                                 AppHandle app, MessageSend what,
                                                                 std::string target, std::string body);

// send_message with a text to one peer.
boost::asio::awaitable<base::Result<std::uint64_t>> send_to(std::shared_ptr<ConnectionState> state,
                                                            AppHandle app, std::string target,
                                                            std::string text);

}  // namespace app::connection
