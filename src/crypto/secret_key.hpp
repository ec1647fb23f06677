// 32-byte keys: a borrowed view, public keys by value, and an owning secret key
// that overwrites itself with zeros when it goes away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"

namespace crypto {

inline constexpr std::size_t kKeySize = 32;

// Any 32-byte key, secret or public, borrowed.
using KeyView = std::span<const std::uint8_t, kKeySize>;

// A public key (Ed25519 or X25519); nothing to hide, copied freely.
using PublicKey = std::array<std::uint8_t, kKeySize>;

// Overwrites a buffer with zeros in a way the compiler may not drop.
void wipe(std::span<std::uint8_t> buffer);

// 32 secret bytes (a seed, a vault key, a shared secret). Every copy wipes
// itself on destruction, and a moved-from key is left all zero.
class SecretKey {
 public:
  SecretKey() = default;  // all zero
  explicit SecretKey(KeyView bytes);
  SecretKey(const SecretKey& other) = default;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(const SecretKey& other) = default;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  // 32 bytes from the operating system's random source.
  static SecretKey random();
  // The key held in `bytes`, or nothing when it is not exactly 32 bytes long.
  static std::optional<SecretKey> from_bytes(base::ByteView bytes);

  KeyView view() const { return KeyView(bytes_); }
  operator KeyView() const { return view(); }
  // For filling the key in place (e.g. as the output of a key derivation).
  std::span<std::uint8_t, kKeySize> writable() { return bytes_; }

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

}  // namespace crypto
