// The bodies of the vault's IPC commands: arguments in, a JSON answer or a user-facing error text
// out. The command layer resolves the data directory, extracts the arguments and registers these.
//
// Every body blocks: most derive an Argon2id key or talk to the credential store. Run them on the
// blocking workers (base::run_blocking), never on the main thread or a runtime thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "app/vault/credential_store.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::vault {

// What the commands share: the data directory, the vault-key slot of the application state and
// the credential store.
struct VaultContext {
  std::filesystem::path data_dir;
  VaultKeySlot& slot;
  CredentialStore& credentials;
};

namespace commands {

base::Result<base::Json> setup_master(const VaultContext& ctx, std::string_view password);
base::Result<base::Json> unlock(const VaultContext& ctx, std::string_view password);
base::Result<base::Json> change_master(const VaultContext& ctx, std::string_view old_password,
                                       std::string_view new_password);
base::Result<base::Json> auth_status(const VaultContext& ctx);
base::Result<base::Json> ensure_device(const VaultContext& ctx);
// Where the open vault's device password is kept: {"place": "keyring"} (the system store),
// "file" (an owner-only file, since the system store did not take it) or "unknown" (the vault is
// not open yet, or the store does not say). Reads nothing from any store.
base::Result<base::Json> device_key_place(const VaultContext& ctx);
base::Result<base::Json> create_identity(const VaultContext& ctx);
base::Result<base::Json> list_identities(const VaultContext& ctx);
base::Result<base::Json> export_backup(const VaultContext& ctx, std::string_view password);
base::Result<base::Json> import_backup(const VaultContext& ctx, std::string_view blob,
                                       std::string_view password);
base::Result<base::Json> generate_recovery(const VaultContext& ctx);
base::Result<base::Json> recover(const VaultContext& ctx, std::string_view mnemonic,
                                 std::string_view new_password);
// The recovery code of a vault that was set aside: what it sealed is sealed again under the open
// vault (audit "recovery:set-aside:<count>"); answers the number of files.
// `sealed_elsewhere`: as recover_set_aside_vault takes it.
base::Result<base::Json> recover_set_aside(const VaultContext& ctx, std::string_view mnemonic,
                                           const std::vector<std::filesystem::path>& sealed_elsewhere = {});
base::Result<base::Json> read_audit(const VaultContext& ctx);
// Empties the slot (the key is wiped) and appends "lock"; answers null. Dropping the mesh
// connection is left to the caller, which owns it.
base::Result<base::Json> lock(const VaultContext& ctx);

}  // namespace commands

}  // namespace app::vault
