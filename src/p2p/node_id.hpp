// Node ids: the 32-byte Ed25519 public keys that name endpoints.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace p2p {

inline constexpr std::size_t kNodeIdSize = 32;

using NodeId = std::array<std::uint8_t, kNodeIdSize>;

// 64 lower-case hexadecimal digits.
std::string node_id_hex(const NodeId& id);

// True when the 32 bytes decompress to a point of the Edwards25519 curve, that is,
// when they can be an Ed25519 public key.
bool is_valid_public_key(std::span<const std::uint8_t, kNodeIdSize> key);

}  // namespace p2p
