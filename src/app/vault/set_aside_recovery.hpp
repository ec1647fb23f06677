// The recovery code's use after the vault was set aside: when the device vault password is lost
// from the credential store, the start-up moves vault.json aside ("vault.json.legacy-<ms>") and makes
// a new vault, and the identities and device files sealed under the old vault key no longer open.
// A recovery code made for the old vault opens its recovery copy of that key, and what it sealed is
// sealed again under the current vault key.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/vault/vault_storage.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::vault {

inline constexpr const char* kNoSetAsideVaultText = "本机没有可用恢复码找回的旧保险库";
inline constexpr const char* kSetAsideMismatchText = "恢复码与本机的旧保险库都不匹配";

// The set-aside vault files of `data_dir`, newest first (by the milliseconds in their names); an
// error when the folder could not be listed to its end.
base::Result<std::vector<std::filesystem::path>> set_aside_vaults(const std::filesystem::path& data_dir);

// The set-aside vaults are tried newest first; the first whose recovery copy opens with `code`
// gives the old vault key. Every identity file and device file that does not open with
// `vault_key` but opens with the old key is sealed again under `vault_key` (files that open with
// `vault_key` already are left as they are). Answers the number of files sealed again. The
// set-aside vault itself stays where it is. `sealed_elsewhere`: folders of other files sealed under
// the vault key (their names end in ".enc"; the served models' seeds and upstream keys), sealed
// again the same way. The caller holds the VaultFileLock.
base::Result<std::size_t> recover_set_aside_vault(
    const VaultFileLock& held, const std::filesystem::path& data_dir, std::string_view code,
    const crypto::SecretKey& vault_key, const std::vector<std::filesystem::path>& sealed_elsewhere = {});

}  // namespace app::vault
