// Bytes from the operating system's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"

namespace crypto {

// Fills `out` with secure random bytes.
void random_fill(std::span<std::uint8_t> out);

// `count` secure random bytes.
base::Bytes random_bytes(std::size_t count);

// A random version-4 UUID in its canonical form: 36 characters, lower-case hexadecimal with
// hyphens after the 8th, 12th, 16th and 20th digit.
std::string random_uuid_v4();

}  // namespace crypto
