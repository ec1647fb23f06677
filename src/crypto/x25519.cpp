/*
 * Derives X25519 public keys and shared secrets with libsodium. Both ways to make a pair go
 * through from_secret, so the stored public key always belongs to the stored secret.
 */
#include "crypto/x25519.hpp"

#include <sodium.h>

#include <utility>

#include "crypto/sodium_init.hpp"

namespace crypto {

// The 32-byte key type serves as scalar, point and result alike.
static_assert(kKeySize == crypto_scalarmult_BYTES && kKeySize == crypto_scalarmult_SCALARBYTES);

X25519KeyPair::X25519KeyPair(SecretKey secret, const PublicKey& public_key)
    : secret_(std::move(secret)), public_key_(public_key) {}

X25519KeyPair X25519KeyPair::generate() { return from_secret(SecretKey::random()); }

X25519KeyPair X25519KeyPair::from_secret(KeyView secret) {
  ensure_sodium();
  PublicKey public_key;
  crypto_scalarmult_base(public_key.data(), secret.data());
  return X25519KeyPair(SecretKey(secret), public_key);
}

base::Result<SecretKey> X25519KeyPair::shared_secret(KeyView peer_public) const {
  ensure_sodium();
  // Written in place; on failure its destructor wipes it as well.
  SecretKey shared;
  // libsodium answers -1 exactly when the result is all zero.
  if (crypto_scalarmult(shared.writable().data(), secret_.view().data(), peer_public.data()) != 0) {
    return base::fail(kLowOrderKeyText, base::ErrorKind::InvalidInput);
  }
  return shared;
}

}  // namespace crypto
