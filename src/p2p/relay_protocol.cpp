/*
 * Builds and parses the relay's wire messages, each a type byte followed by that type's body. For
 * login, auth_message signs the challenge, and check_auth verifies the signature against the same
 * challenge and yields the node id. Packet messages carry a node id, then packets that each follow
 * a two-byte length; parse_packets splits off the header and next_packet walks the rest. Nothing
 * here keeps state, and parsed packets are views into the caller's message, which must outlive
 * them.
 */
#include "p2p/relay_protocol.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace p2p::relay {

namespace relay_protocol_detail {

constexpr std::string_view kAuthText = "tilvaron relay auth 1";

// Signer and verifier both build the signed bytes here, so a change to the text or layout makes
// the two ends reject each other.
base::Bytes auth_text(base::ByteView challenge) {
  base::Bytes out(kAuthText.begin(), kAuthText.end());
  out.push_back(0);
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

}  // namespace relay_protocol_detail

std::optional<FrameType> frame_type(base::ByteView message) {
  // The range check comes before the cast; a new type above 6 reads as nullopt until this bound is
  // raised.
  if (message.empty() || message[0] < 1 || message[0] > 6) return std::nullopt;
  return static_cast<FrameType>(message[0]);
}

base::Bytes challenge_message(base::ByteView challenge) {
  base::Bytes out{static_cast<std::uint8_t>(FrameType::Challenge)};
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

base::Bytes auth_message(const crypto::Ed25519KeyPair& key, base::ByteView challenge) {
  base::Bytes out{static_cast<std::uint8_t>(FrameType::Auth)};
  const auto& id = key.public_key();
  out.insert(out.end(), id.begin(), id.end());
  const auto signature = key.sign(relay_protocol_detail::auth_text(challenge));
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

base::Result<NodeId> check_auth(base::ByteView message, base::ByteView challenge) {
  // The exact size is checked first, which keeps the fixed-offset reads below in bounds.
  if (message.size() != 1 + kNodeIdSize + crypto::kEd25519SignatureSize ||
      message[0] != static_cast<std::uint8_t>(FrameType::Auth)) {
    return base::fail("relay: not an auth message");
  }
  NodeId id;
  std::memcpy(id.data(), message.data() + 1, kNodeIdSize);
  const crypto::Ed25519SignatureView signature(message.data() + 1 + kNodeIdSize,
                                               crypto::kEd25519SignatureSize);
  // The id is the key the message itself claims; the signature shows that the sender holds its
  // private half.
  if (!is_valid_public_key(id) ||
      !crypto::ed25519_verify(id, relay_protocol_detail::auth_text(challenge), signature)) {
    return base::fail("relay: the auth signature does not verify");
  }
  return id;
}

base::Bytes ready_message() { return {static_cast<std::uint8_t>(FrameType::Ready)}; }

base::Bytes peer_gone_message(const NodeId& id) { return packets_header(FrameType::PeerGone, id); }

base::Bytes packets_header(FrameType type, const NodeId& id) {
  base::Bytes out;
  out.reserve(kPacketsHeaderSize + 1500);
  append_packets_header(out, type, id);
  return out;
}

void append_packets_header(base::Bytes& message, FrameType type, const NodeId& id) {
  message.push_back(static_cast<std::uint8_t>(type));
  message.insert(message.end(), id.begin(), id.end());
}

// Overwrites in place, leaving the packets behind the header untouched; the message must already
// hold a full header.
void set_packets_header(base::Bytes& message, FrameType type, const NodeId& id) {
  message[0] = static_cast<std::uint8_t>(type);
  std::copy(id.begin(), id.end(), message.begin() + 1);
}

void append_packet(base::Bytes& message, base::ByteView packet) {
  // A longer packet is cut, not refused, so the length always matches the bytes that follow.
  const std::size_t len = std::min(packet.size(), kMaxPacket);
  // High byte first: 1200 is written as 4, 176 and read back as 4 * 256 + 176.
  message.push_back(static_cast<std::uint8_t>(len >> 8));
  message.push_back(static_cast<std::uint8_t>(len & 0xff));
  message.insert(message.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(len));
}

std::optional<PacketsMessage> parse_packets(base::ByteView message) {
  auto type = frame_type(message);
  if (!type || (*type != FrameType::Send && *type != FrameType::Recv && *type != FrameType::PeerGone))
    return std::nullopt;
  if (message.size() < 1 + kNodeIdSize) return std::nullopt;
  PacketsMessage out;
  out.type = *type;
  std::memcpy(out.id.data(), message.data() + 1, kNodeIdSize);
  out.packets = message.subspan(1 + kNodeIdSize);
  return out;
}

PacketKind packet_kind(base::ByteView packet) {
  const auto starts_with = [&](std::string_view tag) {
    return packet.size() >= tag.size() && std::memcmp(packet.data(), tag.data(), tag.size()) == 0;
  };
  if (starts_with(kCallMeTag)) return PacketKind::CallMe;
  if (starts_with(kPunchTag)) return PacketKind::Punch;
  return PacketKind::Quic;
}

bool next_packet(base::ByteView& packets, base::ByteView& packet) {
  if (packets.size() < 2) return false;
  const std::size_t len = (std::size_t{packets[0]} << 8) | packets[1];
  // A cut-off packet ends the walk like the end of the message does, but leaves its bytes in the
  // view. A zero length is a valid, empty packet.
  if (packets.size() < 2 + len) return false;
  packet = packets.subspan(2, len);
  packets = packets.subspan(2 + len);
  return true;
}

}  // namespace p2p::relay
