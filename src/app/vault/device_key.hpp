// The device vault password: a random master password that the credential store keeps (or, when
// the store refuses it, the owner-only file device.key), with which the vault opens at every start
// without a lock screen.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/vault/credential_store.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "app/vault/vault_storage.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::vault {

// What a start that could not read the device vault password says, by the cause: a keyring that
// is locked or refuses this application (the person can allow it), one that did not answer, or no
// keyring running in the session. The store's own text follows.
inline constexpr const char* kKeychainUnreadableText = "无法读取系统钥匙串，请允许本应用访问后重试：";
inline constexpr const char* kKeychainUnansweredText = "无法读取系统钥匙串，请稍后重试：";
inline constexpr const char* kKeychainMissingText =
    "无法读取系统钥匙串，请启动桌面钥匙串（如 GNOME 钥匙串、KWallet）后重试：";
std::string keychain_unreadable_text(CredentialCause cause, std::string_view reason);
inline constexpr const char* kLegacyVaultPrefix = "vault.json.legacy-";
// How many set-aside vaults (the newest) a kept copy of the password is tried against before it
// may be replaced; where more lie, the copy stays as it is.
inline constexpr std::size_t kMostSetAsideVaultsTried = 8;

// Fills the slot: opens the vault with the stored password, or makes a new vault when there is
// none or when the stored passwords do not open it (the old vault.json is set aside then; never
// while the credential store is unreachable). Overlapping calls, in this process or another, run
// one after the other; in this process a call that finds an opening under way for the slot waits
// for it and answers what it answered. The vault locked (the slot emptied) while the opening runs
// wins: the key found is not stored and the answer is kLockedText, unless the vault was unlocked
// again meanwhile (by its password, say): then the answer is that it is open. Slow (Argon2id, the
// credential store, perhaps the person at its unlock prompt): never on the main thread.
base::Status load_device_key(const std::filesystem::path& data_dir, VaultKeySlot& slot,
                             CredentialStore& store);

// While an opening of the slot's vault (load_device_key) is under way in this process: `then` is
// given its answer when it ends, on the thread that ends it (it must not block), and true is
// answered. False, and `then` dropped, when none is under way. Holds no thread meanwhile.
bool when_opening_ends(const std::filesystem::path& data_dir, const VaultKeySlot& slot,
                       std::function<void(const base::Status&)> then);

// Keeps `password` as the device vault password: the credential store, else device.key.
base::Status store_device_key(const std::filesystem::path& data_dir, CredentialStore& store,
                              std::string_view password);

void wipe_device_key_file(const std::filesystem::path& data_dir);

// Makes a vault under `password` whose password is kept by store_device_key before anything is
// sealed under it (a vault whose password cannot be kept is removed again), then imports the
// legacy seed files. Answers the vault key; "已设置主口令" when a vault exists.
base::Result<crypto::SecretKey> create_vault_with_stored_password(const VaultFileLock& held,
                                                                  const std::filesystem::path& data_dir,
                                                                  CredentialStore& store,
                                                                  std::string_view password);

}  // namespace app::vault
