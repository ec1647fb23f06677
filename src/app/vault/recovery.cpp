/*
 * Makes a recovery code and later uses it to set a new password. The random bytes behind the words
 * act as a key that seals a copy of the vault key in the vault description, so the words alone
 * lead back to it. Both operations read, alter and save that description, which is why the caller
 * passes the held file lock.
 */
#include "app/vault/recovery.hpp"

#include "app/vault/bip39.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_meta.hpp"
#include "crypto/random.hpp"
#include "crypto/seal.hpp"

namespace app::vault {

base::Result<std::string> generate_recovery_code(const VaultFileLock& /*held*/,
                                                 const std::filesystem::path& data_dir,
                                                 const crypto::SecretKey& vault_key) {
  const crypto::SecretKey entropy = crypto::SecretKey::random();
  auto sealed = vault_seal(entropy, vault_key.view());
  if (!sealed) return base::fail(crypto::kSealFailedText);
  std::string code = bip39_mnemonic(entropy.view());
  auto meta = vault_meta_load(data_dir);
  if (!meta) return std::unexpected(meta.error());
  meta->recovery_vk = std::move(*sealed);
  // The code is handed out only once the description holding its sealed copy is saved; a failed
  // save answers an error and no code.
  if (auto saved = vault_meta_save(data_dir, *meta); !saved) return std::unexpected(saved.error());
  return code;
}

base::Result<crypto::SecretKey> vault_recover(const VaultFileLock& /*held*/,
                                              const std::filesystem::path& data_dir, std::string_view code,
                                              std::string_view new_password) {
  auto entropy_bytes = bip39_entropy(code);
  if (!entropy_bytes) return base::fail(kRecoveryInvalidText, base::ErrorKind::InvalidInput);
  auto entropy = crypto::SecretKey::from_bytes(*entropy_bytes);
  // The raw bytes are wiped before the length check, so the refusal path leaves no copy in this
  // buffer either.
  crypto::wipe(*entropy_bytes);
  if (!entropy) return base::fail(kRecoveryLengthText, base::ErrorKind::InvalidInput);
  auto meta = vault_meta_load(data_dir);
  if (!meta) return std::unexpected(meta.error());
  if (!meta->recovery_vk) return base::fail(kNoRecoveryText);
  auto plain = vault_open(*entropy, *meta->recovery_vk);
  entropy.reset();
  if (!plain) return base::fail(kRecoveryMismatchText);
  auto vault_key = crypto::SecretKey::from_bytes(*plain);
  crypto::wipe(*plain);
  if (!vault_key) return base::fail(kVaultDamagedText);
  auto fresh = wrap_vault_key(*vault_key, new_password);
  if (!fresh) return std::unexpected(fresh.error());
  // wrap_vault_key leaves recovery_vk empty. Without this move the save would drop the recovery
  // copy, and the same code would not work a second time.
  fresh->recovery_vk = std::move(meta->recovery_vk);
  if (auto saved = vault_meta_save(data_dir, *fresh); !saved) return std::unexpected(saved.error());
  return std::move(*vault_key);
}

}  // namespace app::vault
