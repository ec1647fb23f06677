// Hex conversion for writing test vectors as text.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/encoding.hpp"

namespace crypto_test {

inline base::Bytes from_hex(std::string_view hex) {
  auto bytes = base::hex_decode(hex);
  if (!bytes) throw std::invalid_argument("bad hex in a test vector");
  return *std::move(bytes);
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) { return base::hex_encode(bytes); }

// The input pattern of the official BLAKE3 test vectors: byte i is i mod 251.
inline base::Bytes blake3_vector_input(std::size_t length) {
  base::Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

}  // namespace crypto_test
