/*
 * Makes and checks Ed25519 signatures with libsodium. A key pair stores just the seed and the
 * public key; the 64-byte secret key libsodium signs with is put together for each call and wiped
 * when the call ends.
 */
#include "crypto/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "crypto/sodium_init.hpp"

namespace crypto {

static_assert(kKeySize == crypto_sign_SEEDBYTES && kKeySize == crypto_sign_PUBLICKEYBYTES);
static_assert(kEd25519SignatureSize == crypto_sign_BYTES);

namespace ed25519_detail {

// libsodium's expanded secret key: the seed followed by the public key. Wiped on
// every path out.
struct ExpandedKey {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> bytes{};
  // Being a destructor, this also runs when a later step throws.
  ~ExpandedKey() { wipe(bytes); }
};

}  // namespace ed25519_detail

Ed25519KeyPair::Ed25519KeyPair(SecretKey seed, const PublicKey& public_key)
    : seed_(std::move(seed)), public_key_(public_key) {}

Ed25519KeyPair Ed25519KeyPair::from_seed(KeyView seed) {
  ensure_sodium();
  PublicKey public_key;
  ed25519_detail::ExpandedKey expanded;
  // Writes both the public key and the expanded key; the latter is dropped, as sign can rebuild
  // it.
  crypto_sign_seed_keypair(public_key.data(), expanded.bytes.data(), seed.data());
  return Ed25519KeyPair(SecretKey(seed), public_key);
}

Ed25519KeyPair Ed25519KeyPair::generate() { return from_seed(SecretKey::random()); }

Ed25519Signature Ed25519KeyPair::sign(base::ByteView message) const {
  ensure_sodium();
  ed25519_detail::ExpandedKey expanded;
  auto seed = seed_.view();
  // The seed fills bytes 0 to 31 and `tail` points at byte 32, where the public key follows. No
  // key derivation is repeated.
  auto tail = std::ranges::copy(seed, expanded.bytes.begin()).out;
  std::ranges::copy(public_key_, tail);
  Ed25519Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), expanded.bytes.data());
  return signature;
}

bool ed25519_verify(KeyView public_key, base::ByteView message, Ed25519SignatureView signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) ==
         0;
}

}  // namespace crypto
