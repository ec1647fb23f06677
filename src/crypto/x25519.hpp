// X25519 key agreement (RFC 7748).
#pragma once

#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace crypto {

// Error text when the peer's key gives the all-zero shared secret.
inline constexpr const char* kLowOrderKeyText = "临时公钥无效";

class X25519KeyPair {
 public:
  // A pair whose secret is 32 fresh random bytes.
  static X25519KeyPair generate();
  static X25519KeyPair from_secret(KeyView secret);

  const PublicKey& public_key() const { return public_key_; }
  const SecretKey& secret() const { return secret_; }

  // The shared secret with `peer_public`. A peer key of small order makes it
  // all zero; that is refused with ErrorKind::InvalidInput and kLowOrderKeyText.
  base::Result<SecretKey> shared_secret(KeyView peer_public) const;

 private:
  X25519KeyPair(SecretKey secret, const PublicKey& public_key);

  SecretKey secret_;
  PublicKey public_key_;
};

}  // namespace crypto
