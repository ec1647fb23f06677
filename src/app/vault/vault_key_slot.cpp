/*
 * Keeps one optional key, a watcher and a count of clears behind a single mutex. A caller reads
 * the count before it derives a key and passes it back, so that a clear in between refuses the
 * store.
 */
#include "app/vault/vault_key_slot.hpp"

namespace app::vault {

void VaultKeySlot::store(const crypto::SecretKey& key) {
  // Copied under the lock but called after its release: the mutex is not recursive, so a watcher
  // that reads the slot would otherwise deadlock.
  std::function<void()> watcher;
  {
    std::lock_guard guard(key_lock_);
    key_ = key;
    watcher = watcher_;
  }
  if (watcher) watcher();
}

bool VaultKeySlot::store_unless_cleared_since(const crypto::SecretKey& key, std::uint64_t since) {
  std::function<void()> watcher;
  {
    std::lock_guard guard(key_lock_);
    if (clears_ != since) return false;
    key_ = key;
    watcher = watcher_;
  }
  if (watcher) watcher();
  return true;
}

std::uint64_t VaultKeySlot::clears() const {
  std::lock_guard guard(key_lock_);
  return clears_;
}

void VaultKeySlot::on_store(std::function<void()> watcher) {
  std::lock_guard guard(key_lock_);
  watcher_ = std::move(watcher);
}

bool VaultKeySlot::clear() {
  std::lock_guard guard(key_lock_);
  // Counts even when the slot is empty: a caller that saw 3 is refused once this makes it 4.
  ++clears_;
  const bool held = key_.has_value();
  key_.reset();  // the key wipes itself
  return held;
}

bool VaultKeySlot::holds_key() const {
  std::lock_guard guard(key_lock_);
  return key_.has_value();
}

std::optional<crypto::SecretKey> VaultKeySlot::copy() const {
  std::lock_guard guard(key_lock_);
  return key_;
}

base::Result<crypto::SecretKey> unlocked_vault_key(const VaultKeySlot& slot) {
  auto key = slot.copy();
  if (!key) return base::fail(kLockedText);
  return std::move(*key);
}

}  // namespace app::vault
