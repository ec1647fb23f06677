// Bytes from the operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"

namespace crypto {

// Fills `out` with secure random bytes.
void random_fill(std::span<std::uint8_t> out);

// `count` secure random bytes.
base::Bytes random_bytes(std::size_t count);

}  // namespace crypto
