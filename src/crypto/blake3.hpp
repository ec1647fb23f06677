// BLAKE3 with the default 32-byte output: one-shot and incremental.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace crypto {

inline constexpr std::size_t kBlake3Size = 32;
using Blake3Digest = std::array<std::uint8_t, kBlake3Size>;

// The BLAKE3-256 digest of `data`.
Blake3Digest blake3_hash(base::ByteView data);

// Hashes input that arrives in pieces; the digest equals blake3_hash of the
// pieces joined. finalize() does not end the hasher: more input may follow.
// Copies are independent hashers.
class Blake3Hasher {
 public:
  Blake3Hasher();

  Blake3Hasher& update(base::ByteView data);
  Blake3Digest finalize() const;

 private:
  // Room for the C library's hasher state (1912 bytes in 1.3.1), kept inline
  // so that this header does not need the C header; the source checks the fit.
  static constexpr std::size_t kStateSize = 1920;
  alignas(8) std::array<std::byte, kStateSize> state_;
};

}  // namespace crypto
