// Identity seeds on disk: one file per identity in identities/, named by the 64 lower-case hex
// digits of its public key and ".enc", holding the seed sealed under the vault key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/vault/vault_key_slot.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::vault {

inline constexpr const char* kIdentityMissingText = "用户身份不存在（可能已删除）";
inline constexpr const char* kSeedLengthText = "种子长度异常";
inline constexpr std::string_view kIdentityFileSuffix = ".enc";
inline constexpr std::size_t kIdentityFileNameSize = 68;  // 64 hex digits + ".enc"

// identities/ of the data directory, created with all missing parents.
base::Result<std::filesystem::path> identities_dir(const std::filesystem::path& data_dir);

// The 64 lower-case hex digits of the Ed25519 public key of `seed`.
std::string identity_id_of(const crypto::SecretKey& seed);

// The id when `name` is an identity file name (exactly 68 bytes ending in ".enc").
bool is_identity_file_name(std::string_view name);

// Seals `secret` (a 32-byte seed) under the vault key into `dir`/<id>.enc by durable atomic
// replace; `dir` must exist. A secret of another length is refused with "种子长度异常" and
// nothing is written.
base::Status store_identity_seed(const crypto::SecretKey& vault_key, const std::filesystem::path& dir,
                                 base::ByteView secret);

// A new identity sealed under the unlocked vault key; answers its id.
base::Result<std::string> vault_create_identity(const std::filesystem::path& data_dir,
                                                const VaultKeySlot& slot);

// The ids with an identity file or a device file, ascending, without repeats.
base::Result<std::vector<std::string>> vault_list_identities(const std::filesystem::path& data_dir,
                                                             const VaultKeySlot& slot);

base::Result<crypto::SecretKey> load_identity_seed(const std::filesystem::path& data_dir,
                                                   const crypto::SecretKey& vault_key, std::string_view id);
base::Result<crypto::SecretKey> open_identity_seed(const crypto::SecretKey& vault_key, base::ByteView sealed);

}  // namespace app::vault
