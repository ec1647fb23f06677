// One-way frame sends of the mesh client: texts, group texts, rich messages, prepared
// payloads and delivery receipts. Each takes a fresh gram id from the client's counter.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "mesh/records.hpp"
#include "mesh_client/mesh_client.hpp"

namespace app::connection {

inline constexpr std::string_view kTextTypeUrl = "quorvel.v1/text";
inline constexpr std::string_view kChatTypeUrl = "quorvel.v1/chat";

// The frame of a send, before it goes out (exposed for checks of its fields).
mesh::Gram build_message_gram(mesh_client::MeshClient& client, mesh::GramKind kind, const p2p::NodeId& to,
                              std::string_view type_url, base::ByteView value);

// Each answers the ref_gram_id of the node's reply (0 when none), or send_gram's error.
// A frame built before: the same frame again after a reconnect carries the same id and time, by
// which the receiver knows a copy it has already.
boost::asio::awaitable<base::Result<std::uint64_t>> send_built_gram(mesh_client::MeshClient& client,
                                                                    mesh::Gram gram);
boost::asio::awaitable<base::Result<std::uint64_t>> send_text_gram(mesh_client::MeshClient& client,
                                                                   const p2p::NodeId& to,
                                                                   std::string_view text);
boost::asio::awaitable<base::Result<std::uint64_t>> send_group_gram(mesh_client::MeshClient& client,
                                                                    const p2p::NodeId& group,
                                                                    std::string_view text);
boost::asio::awaitable<base::Result<std::uint64_t>> send_media_gram(mesh_client::MeshClient& client,
                                                                    const p2p::NodeId& to,
                                                                    base::ByteView message, bool is_group);
// The node's whole reply frame.
boost::asio::awaitable<base::Result<mesh::Gram>> send_direct_gram(mesh_client::MeshClient& client,
                                                                  std::string_view type_url,
                                                                  base::ByteView payload,
                                                                  const p2p::NodeId& to);
// The receipt of a received frame; true when the node took it.
boost::asio::awaitable<bool> send_receipt_gram(std::shared_ptr<mesh_client::MeshClient> client,
                                               mesh::Gram received);

}  // namespace app::connection
