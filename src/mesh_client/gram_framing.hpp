// One Gram on a stream: a 4-byte big-endian body length, then the protobuf body, at
// most 4194304 bytes; and the builders of outgoing frames.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "mesh/records.hpp"
#include "p2p/connection.hpp"
#include "p2p/node_id.hpp"
#include "p2p/transport_error.hpp"

namespace mesh_client {

inline constexpr std::size_t kMaxGramFrame = 4194304;

// "gram frame too large: <length> > 4194304"
std::string frame_too_large_message(std::uint64_t length);

// Writes the frame without ending the stream; nothing is written when it is too large.
boost::asio::awaitable<std::expected<void, p2p::TransportError>> write_gram(p2p::SendStream& stream,
                                                                            const mesh::Gram& gram);
// The same for a frame already encoded with its length (mesh::encode_gram_framed).
boost::asio::awaitable<std::expected<void, p2p::TransportError>> write_gram_frame(p2p::SendStream& stream,
                                                                                  base::Bytes frame);

// Reads one frame and nothing after it. The announced length is checked before any
// body byte is read.
boost::asio::awaitable<std::expected<mesh::Gram, p2p::TransportError>> read_gram(p2p::RecvStream& stream);
// The frame of a message read_prefixed gave, with read_gram's errors; into `gram`, which may
// belong to an arena.
std::expected<void, p2p::TransportError> gram_of_message(const p2p::PrefixedMessage& message, mesh::Gram& gram);

// Version 1, gram id 1, no reference id, the current time, an empty crc.
mesh::Gram gram_new(mesh::GramKind kind, const p2p::NodeId& sender, base::ByteView receiver,
                    std::optional<mesh::Any> payload);

// Gives `gram` (fresh, possibly on an arena) the fields gram_new gives it, the payload aside.
void gram_init(mesh::Gram& gram, mesh::GramKind kind, const p2p::NodeId& sender, base::ByteView receiver);

// A direct text message (kind 10) whose crc is the BLAKE3 digest of the text.
mesh::Gram gram_new_text(const p2p::NodeId& sender, const p2p::NodeId& receiver, std::string_view text,
                         std::uint64_t gram_id);

}  // namespace mesh_client
