// The sealed vault: the vault key wrapped under a key derived from the master password, and the
// operations that create, open and re-wrap it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/vault/vault_meta.hpp"
#include "app/vault/vault_storage.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::vault {

inline constexpr const char* kAlreadySetUpText = "已设置主口令";
inline constexpr const char* kWrongPasswordText = "主口令错误";
inline constexpr const char* kVaultDamagedText = "保险库损坏";

// The derivation every new password key uses.
inline constexpr std::uint32_t kKdfMemoryKib = 65536;
inline constexpr std::uint32_t kKdfPasses = 3;
inline constexpr std::uint32_t kKdfLanes = 1;
inline constexpr std::size_t kSaltSize = 16;

// Seal and open under a 32-byte key (nonce ‖ ciphertext ‖ tag); texts "加密失败", "密文过短",
// "解密失败（口令错误或数据损坏）".
base::Result<base::Bytes> vault_seal(crypto::KeyView key, base::ByteView plaintext);
base::Result<base::Bytes> vault_open(crypto::KeyView key, base::ByteView sealed);

// Argon2id (version 0x13) of the password's UTF-8 bytes, 32 bytes out. Parameters read from a file
// are bounded by the derivation itself (memory, passes, lanes, salt length); a refusal answers
// the library's error text. Slow: never call it on the main thread.
base::Result<crypto::SecretKey> derive_password_key(std::string_view password, base::ByteView salt,
                                                    std::uint32_t m, std::uint32_t t, std::uint32_t p);

bool vault_is_set_up(const std::filesystem::path& data_dir);
bool vault_has_recovery(const std::filesystem::path& data_dir);

// The verifier and wrapped key of `vault_key` under a new salt and a password key derived from
// `password` with the standard parameters; recovery_vk is left empty.
base::Result<VaultMeta> wrap_vault_key(const crypto::SecretKey& vault_key, std::string_view password);

// Creates vault.json with a new vault key and answers the key; "已设置主口令" when one exists.
// `import_legacy` false leaves legacy seed files for a later import_legacy_seeds (the automatic
// unlock first stores the new password, then imports).
base::Result<crypto::SecretKey> vault_setup(const VaultFileLock& held, const std::filesystem::path& data_dir,
                                            std::string_view password, bool import_legacy = true);

// Seals every legacy bare seed (quorvel.identity, identities/*.seed) under the vault key; each
// legacy file is removed only after its sealed copy is on disk.
base::Status import_legacy_seeds(const std::filesystem::path& data_dir, const crypto::SecretKey& vault_key);

// Opens the vault key with the password; "主口令错误" when the verifier refuses it.
base::Result<crypto::SecretKey> vault_unlock(const std::filesystem::path& data_dir,
                                             std::string_view password);

// Whether `password` opens the vault described by the file at `path` (vault.json or a vault set
// aside): true when its verifier takes it, false when it refuses it. A file that cannot be read or
// parsed, or a key that cannot be derived, answers an error: that says nothing either way.
base::Result<bool> vault_file_takes_password(const std::filesystem::path& path, std::string_view password);

// Re-wraps the unchanged vault key under `new_password`; answers the vault key.
base::Result<crypto::SecretKey> vault_change_password(const VaultFileLock& held,
                                                      const std::filesystem::path& data_dir,
                                                      std::string_view old_password,
                                                      std::string_view new_password);

}  // namespace app::vault
