// The vault key while the vault is unlocked: one 32-byte key behind its own lock, held only while
// the bytes are copied in or out.
#pragma once

#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::vault {

inline constexpr const char* kLockedText = "未解锁，请先输入主口令";

class VaultKeySlot {
 public:
  // Puts `key` in the slot, replacing (and wiping) any key held before.
  void store(const crypto::SecretKey& key);
  // Empties the slot; the key held is wiped. True when a key was held.
  bool clear();
  bool holds_key() const;
  // A copy of the key, or nothing while locked.
  std::optional<crypto::SecretKey> copy() const;

 private:
  mutable std::mutex key_lock_;
  std::optional<crypto::SecretKey> key_;
};

// A copy of the unlocked vault key, or "未解锁，请先输入主口令".
base::Result<crypto::SecretKey> unlocked_vault_key(const VaultKeySlot& slot);

}  // namespace app::vault
