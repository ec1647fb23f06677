/*
 * Holds the life cycle of a secret key: filled from given or random bytes, moved by copy and wipe,
 * and zeroed at the end.
 */
#include "crypto/secret_key.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/random.hpp"

namespace crypto {

void wipe(std::span<std::uint8_t> buffer) {
  if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
}

SecretKey::SecretKey(KeyView bytes) { std::ranges::copy(bytes, bytes_.begin()); }

// Moving an array only copies it, so the source has to be wiped explicitly.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test a self-move would wipe the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe(other.bytes_);
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(bytes_); }

SecretKey SecretKey::random() {
  SecretKey key;
  random_fill(key.bytes_);
  return key;
}

std::optional<SecretKey> SecretKey::from_bytes(base::ByteView bytes) {
  // KeyView has a fixed length of 32, so the size must be proved before one is built.
  if (bytes.size() != kKeySize) return std::nullopt;
  return SecretKey(KeyView(bytes.data(), kKeySize));
}

}  // namespace crypto
