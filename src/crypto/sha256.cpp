/*
 * Computes SHA-256 through libsodium, in one call or over a state kept on the heap, which keeps
 * sodium.h out of the header.
 */
#include "crypto/sha256.hpp"

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace crypto {

Sha256Digest sha256(base::ByteView data) {
  ensure_sodium();
  Sha256Digest out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

struct Sha256Hasher::State {
  crypto_hash_sha256_state state;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  ensure_sodium();
  crypto_hash_sha256_init(&state_->state);
}

// Defaulted here because State must be a complete type to be deleted.
Sha256Hasher::~Sha256Hasher() = default;
// A moved-from hasher has no state left: it may only be destroyed or assigned to.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(base::ByteView data) {
  crypto_hash_sha256_update(&state_->state, data.data(), data.size());
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out;
  crypto_hash_sha256_final(&state_->state, out.data());
  return out;
}

}  // namespace crypto
