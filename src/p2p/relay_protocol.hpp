// The relay protocol: binary WebSocket messages between an endpoint and a relay server,
// which forwards QUIC packets between endpoints by node id. The first byte of a message
// is its type:
//
//   Challenge (server → client)  32 random bytes
//   Auth      (client → server)  node id (32) | Ed25519 signature (64) of the auth text
//                                ("tilvaron relay auth 1", a zero byte, the challenge)
//   Ready     (server → client)  nothing: the key is proven, packets may flow
//   Send      (client → server)  destination node id (32) | packets
//   Recv      (server → client)  source node id (32) | packets
//   PeerGone  (server → client)  node id (32): nothing is connected under that id
//
// Packets: each one a 2-byte big-endian length and its bytes. The server forwards nothing
// for a client that has not proven its key, and drops packets for ids it does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/node_id.hpp"

namespace p2p::relay {

enum class FrameType : std::uint8_t { Challenge = 1, Auth = 2, Ready = 3, Send = 4, Recv = 5, PeerGone = 6 };

inline constexpr std::size_t kChallengeSize = 32;
// Largest packet carried, and largest message of packets.
inline constexpr std::size_t kMaxPacket = 65535;
inline constexpr std::size_t kMaxMessage = 256 * 1024;

std::optional<FrameType> frame_type(base::ByteView message);

base::Bytes challenge_message(base::ByteView challenge);
// Signs the challenge with `key`.
base::Bytes auth_message(const crypto::Ed25519KeyPair& key, base::ByteView challenge);
// The node id that an Auth message proves for `challenge`, or why it proves nothing.
base::Result<NodeId> check_auth(base::ByteView message, base::ByteView challenge);
base::Bytes ready_message();
base::Bytes peer_gone_message(const NodeId& id);

// A Send or Recv message: the type and node id first, then packets appended one by one,
// each after its length in two bytes.
inline constexpr std::size_t kPacketsHeaderSize = 1 + kNodeIdSize;
inline constexpr std::size_t kPacketLengthSize = 2;
base::Bytes packets_header(FrameType type, const NodeId& id);
void append_packets_header(base::Bytes& message, FrameType type, const NodeId& id);
// Gives a message that starts with a header another type and node id (a relay passing a Send
// on as a Recv keeps its packets where they are).
void set_packets_header(base::Bytes& message, FrameType type, const NodeId& id);
void append_packet(base::Bytes& message, base::ByteView packet);

struct PacketsMessage {
  FrameType type = FrameType::Send;
  NodeId id{};
  base::ByteView packets;  // the encoded packets, each with its length
};
// Reads a Send, Recv or PeerGone message (PeerGone carries no packets).
std::optional<PacketsMessage> parse_packets(base::ByteView message);
// Takes the next packet off the front of `packets`; false at the end or on a bad length.
bool next_packet(base::ByteView& packets, base::ByteView& packet);

// What endpoints send each other through the relay beside their QUIC packets: a zero
// byte and a tag. A QUIC packet may start with a zero byte as well (peers may clear its
// fixed bit, RFC 9287), so only the whole tag tells the two apart.
inline constexpr std::string_view kCallMeTag{"\0tvcm", 5};
inline constexpr std::string_view kPunchTag{"\0tvpn", 5};
enum class PacketKind { Quic, CallMe, Punch };
PacketKind packet_kind(base::ByteView packet);

}  // namespace p2p::relay
