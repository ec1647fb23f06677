// SHA-256, one-shot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// The SHA-256 digest of `data`.
Sha256Digest sha256(base::ByteView data);

}  // namespace crypto
