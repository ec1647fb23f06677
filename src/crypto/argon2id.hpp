// Argon2id (RFC 9106, version 0x13) password hashing with any number of lanes.
// Slow by design: call it on a blocking worker, never on the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace crypto {

struct Argon2idParams {
  std::uint32_t memory_kib = 0;  // m
  std::uint32_t passes = 0;      // t
  std::uint32_t lanes = 0;       // p
};

// Parameters may come from a damaged or hostile file, so they are bounded well
// below what would exhaust the machine (1 GiB of memory); the application's
// own choice is 65536 KiB, 3 passes, 1 lane.
inline constexpr std::uint32_t kArgon2idMaxMemoryKib = 1024 * 1024;
inline constexpr std::uint32_t kArgon2idMaxPasses = 32;
inline constexpr std::uint32_t kArgon2idMaxLanes = 64;
inline constexpr std::size_t kArgon2idMinSaltSize = 8;
inline constexpr std::size_t kArgon2idMaxSaltSize = 64;

// Derives out.size() bytes (at least 4) from `password` and `salt`, without a
// secret value or associated data. Refuses, with ErrorKind::InvalidInput and
// libargon2's own error text: memory below 8 KiB or below 8 KiB per lane, zero
// passes or lanes, a salt shorter than 8 bytes, an output shorter than 4 bytes,
// and anything above the bounds above. On failure `out` is left all zero.
base::Status argon2id(const Argon2idParams& params, base::ByteView password, base::ByteView salt,
                      std::span<std::uint8_t> out);

// The same with a 32-byte output, as a key.
base::Result<SecretKey> argon2id_key(const Argon2idParams& params, base::ByteView password,
                                     base::ByteView salt);

}  // namespace crypto
