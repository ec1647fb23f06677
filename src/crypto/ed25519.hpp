// Ed25519 signatures (RFC 8032, deterministic) from a 32-byte seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "crypto/secret_key.hpp"

namespace crypto {

inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;
using Ed25519SignatureView = std::span<const std::uint8_t, kEd25519SignatureSize>;

// A signing key: the 32-byte seed and the public key derived from it.
class Ed25519KeyPair {
 public:
  static Ed25519KeyPair from_seed(KeyView seed);
  // A fresh pair from a random seed.
  static Ed25519KeyPair generate();

  const PublicKey& public_key() const { return public_key_; }
  const SecretKey& seed() const { return seed_; }

  Ed25519Signature sign(base::ByteView message) const;

 private:
  Ed25519KeyPair(SecretKey seed, const PublicKey& public_key);

  SecretKey seed_;
  PublicKey public_key_;
};

// Strict verification: refuses a public key or an R of small order and a
// non-canonical S as well as a signature that does not match.
bool ed25519_verify(KeyView public_key, base::ByteView message, Ed25519SignatureView signature);

}  // namespace crypto
