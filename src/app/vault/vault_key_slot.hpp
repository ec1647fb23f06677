// The vault key while the vault is unlocked: one 32-byte key behind its own lock, held only while
// the bytes are copied in or out. Whoever opens the vault (the automatic opening at start-up, an
// unlock, a set-up, pairing) stores its key here, and the slot tells its watcher each time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::vault {

inline constexpr const char* kLockedText = "未解锁，请先输入主口令";

class VaultKeySlot {
 public:
  // Puts `key` in the slot, replacing (and wiping) any key held before; then runs the watcher, on
  // the calling thread and outside the lock.
  void store(const crypto::SecretKey& key);
  // The watcher of every store from now on (the served-model autostart); it must not block. Set
  // once at start-up, before any command runs.
  void on_store(std::function<void()> watcher);
  // Empties the slot; the key held is wiped. True when a key was held. Counted (clears()).
  bool clear();
  // How many times the slot was emptied so far.
  std::uint64_t clears() const;
  // store(), unless the slot was emptied since clears() answered `since`: then nothing is stored
  // and false answered (the vault was locked while the key was looked for).
  bool store_unless_cleared_since(const crypto::SecretKey& key, std::uint64_t since);
  bool holds_key() const;
  // A copy of the key, or nothing while locked.
  std::optional<crypto::SecretKey> copy() const;

 private:
  mutable std::mutex key_lock_;  // guards key_, watcher_ and clears_
  std::optional<crypto::SecretKey> key_;
  std::function<void()> watcher_;
  std::uint64_t clears_ = 0;  // guarded by key_lock_
};

// A copy of the unlocked vault key, or "未解锁，请先输入主口令".
base::Result<crypto::SecretKey> unlocked_vault_key(const VaultKeySlot& slot);

}  // namespace app::vault
