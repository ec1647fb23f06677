// The recovery code: 24 BIP-39 English words whose 32 entropy bytes seal a second copy of the
// vault key (recovery_vk) and set a new master password when the old one is lost.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/vault/vault_storage.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::vault {

inline constexpr const char* kRecoveryInvalidText = "恢复码无效";
inline constexpr const char* kRecoveryLengthText = "恢复码长度不符（应为 24 词）";
inline constexpr const char* kNoRecoveryText = "本机未设置恢复码，无法用它恢复";
inline constexpr const char* kRecoveryMismatchText = "恢复码不匹配";

// A new code; its sealed vault key replaces recovery_vk in vault.json. The code is kept nowhere.
base::Result<std::string> generate_recovery_code(const VaultFileLock& held,
                                                 const std::filesystem::path& data_dir,
                                                 const crypto::SecretKey& vault_key);

// Opens the vault key with the code and wraps it under `new_password`; recovery_vk stays. Answers
// the vault key (the caller decides whether anything else learns of the new password).
base::Result<crypto::SecretKey> vault_recover(const VaultFileLock& held,
                                              const std::filesystem::path& data_dir, std::string_view code,
                                              std::string_view new_password);

}  // namespace app::vault
