/*
 * Carries out the vault commands and gives their results as JSON, with null where success has
 * nothing to report. Each one works on a shared context of data directory, key slot and credential
 * store. Commands that rewrite the vault description or re-seal files take the vault file lock
 * first and hold it until they return, and those that need the vault key get it from the slot,
 * failing when it is not available. Most actions append an audit entry after they succeed; a
 * failed unlock is recorded as well.
 */
#include "app/vault/vault_commands.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/vault/audit_log.hpp"
#include "app/vault/backup.hpp"
#include "app/vault/device_key.hpp"
#include "app/vault/identity_store.hpp"
#include "app/vault/recovery.hpp"
#include "app/vault/set_aside_recovery.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_meta.hpp"

namespace app::vault::commands {

namespace vault_commands_detail {

// After vault.json was re-wrapped under `new_password`: the stored device vault password follows,
// so that the next start still opens this vault. When it cannot be kept anywhere the previous
// description comes back and the change fails: no vault may be left that nothing opens.
base::Status keep_password_in_step(const VaultContext& ctx, const VaultMeta& previous,
                                   std::string_view new_password) {
  auto kept = store_device_key(ctx.data_dir, ctx.credentials, new_password);
  if (kept) return kept;
  (void)vault_meta_save(ctx.data_dir, previous);
  return kept;
}

}  // namespace vault_commands_detail

base::Result<base::Json> setup_master(const VaultContext& ctx, std::string_view password) {
  auto held = VaultFileLock::acquire(ctx.data_dir);
  if (!held) return std::unexpected(held.error());
  auto vault_key = create_vault_with_stored_password(*held, ctx.data_dir, ctx.credentials, password);
  if (!vault_key) return std::unexpected(vault_key.error());
  // The slot is filled only after the vault and its stored password were created, so a failed
  // setup leaves it as it was.
  ctx.slot.store(*vault_key);
  audit_log_append(ctx.data_dir, "setup");
  return base::Json(nullptr);
}

base::Result<base::Json> unlock(const VaultContext& ctx, std::string_view password) {
  auto vault_key = vault_unlock(ctx.data_dir, password);
  if (!vault_key) {
    // Stands for every failed unlock, a description that could not be loaded as well as a wrong
    // password.
    audit_log_append(ctx.data_dir, "unlock:fail");
    return std::unexpected(vault_key.error());
  }
  ctx.slot.store(*vault_key);
  audit_log_append(ctx.data_dir, "unlock:ok");
  return base::Json(nullptr);
}

base::Result<base::Json> change_master(const VaultContext& ctx, std::string_view old_password,
                                       std::string_view new_password) {
  auto held = VaultFileLock::acquire(ctx.data_dir);
  if (!held) return std::unexpected(held.error());
  // Read before the change and under the same lock, so what a rollback puts back is exactly what
  // the change replaced.
  auto previous = vault_meta_load(ctx.data_dir);
  if (!previous) return std::unexpected(previous.error());
  auto changed = vault_change_password(*held, ctx.data_dir, old_password, new_password);
  if (!changed) return std::unexpected(changed.error());
  // The slot is not touched: the vault key stays the same under the new password, so an unlocked
  // vault remains unlocked.
  if (auto kept = vault_commands_detail::keep_password_in_step(ctx, *previous, new_password); !kept) {
    return std::unexpected(kept.error());
  }
  audit_log_append(ctx.data_dir, "change_master");
  return base::Json(nullptr);
}

base::Result<base::Json> auth_status(const VaultContext& ctx) {
  base::Json out = base::Json::object();
  // These are independent facts: a vault can be set up yet locked, and one whose description does
  // not load is reported with hasRecovery false.
  out["masterSet"] = vault_is_set_up(ctx.data_dir);
  out["unlocked"] = ctx.slot.holds_key();
  out["hasRecovery"] = vault_has_recovery(ctx.data_dir);
  return out;
}

base::Result<base::Json> ensure_device(const VaultContext& ctx) {
  // The loaded key goes into the slot and is not part of the answer; the caller learns only that
  // it worked.
  if (auto loaded = load_device_key(ctx.data_dir, ctx.slot, ctx.credentials); !loaded) {
    return std::unexpected(loaded.error());
  }
  return base::Json(nullptr);
}

base::Result<base::Json> device_key_place(const VaultContext& ctx) {
  std::string_view place = "unknown";
  // While the slot holds no key the place stays "unknown", and neither the file nor the credential
  // store is asked.
  if (ctx.slot.holds_key()) {
    // The device password's own file is left only while no store took the password.
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link under this name is not taken for
    // the password file. A missing file falls through to the credential store.
    const auto own_file = std::filesystem::symlink_status(ctx.data_dir / kDeviceKeyFileName, ec);
    if (!ec && std::filesystem::is_regular_file(own_file)) {
      place = "file";
    } else {
      switch (ctx.credentials.place_of(device_vault_user(ctx.data_dir))) {
        case CredentialPlace::System:
          place = "keyring";
          break;
        case CredentialPlace::OwnerFile:
          place = "file";
          break;
        case CredentialPlace::Unknown:
          break;
      }
    }
  }
  base::Json out = base::Json::object();
  out["place"] = std::string(place);
  // Why the system store does not hold it, for the words the person is told, when known.
  if (place == "file") {
    // The cause is added only for "file" and only when the store knows one. A key in the system
    // store gives {"place":"keyring"}; an owner file after a refusal gives
    // {"place":"file","cause":"refused"}.
    if (const auto cause = ctx.credentials.system_miss_of(device_vault_user(ctx.data_dir))) {
      switch (*cause) {
        case CredentialCause::Refused:
          out["cause"] = "refused";
          break;
        case CredentialCause::Unanswered:
          out["cause"] = "unanswered";
          break;
        case CredentialCause::NoService:
          out["cause"] = "no_service";
          break;
      }
    }
  }
  return out;
}

base::Result<base::Json> create_identity(const VaultContext& ctx) {
  auto id = vault_create_identity(ctx.data_dir, ctx.slot);
  if (!id) return std::unexpected(id.error());
  return base::Json(*id);
}

base::Result<base::Json> list_identities(const VaultContext& ctx) {
  auto ids = vault_list_identities(ctx.data_dir, ctx.slot);
  if (!ids) return std::unexpected(ids.error());
  base::Json out = base::Json::array();
  for (auto& id : *ids) out.push_back(std::move(id));
  return out;
}

base::Result<base::Json> export_backup(const VaultContext& ctx, std::string_view password) {
  // The vault key comes from the slot, while the given password is handed to the backup itself; it
  // is not checked against the master password here.
  auto vault_key = unlocked_vault_key(ctx.slot);
  if (!vault_key) return std::unexpected(vault_key.error());
  auto text = vault_export_backup(ctx.data_dir, *vault_key, password);
  if (!text) return std::unexpected(text.error());
  audit_log_append(ctx.data_dir, "backup:export");
  return base::Json(std::move(*text));
}

base::Result<base::Json> import_backup(const VaultContext& ctx, std::string_view blob,
                                       std::string_view password) {
  auto vault_key = unlocked_vault_key(ctx.slot);
  if (!vault_key) return std::unexpected(vault_key.error());
  auto count = vault_import_backup(ctx.data_dir, *vault_key, blob, password);
  if (!count) return std::unexpected(count.error());
  // The count goes to both the log and the caller: three imported identities give
  // "backup:import:3" and the answer 3.
  audit_log_append(ctx.data_dir, "backup:import:" + std::to_string(*count));
  return base::Json(static_cast<std::uint64_t>(*count));
}

base::Result<base::Json> generate_recovery(const VaultContext& ctx) {
  auto vault_key = unlocked_vault_key(ctx.slot);
  if (!vault_key) return std::unexpected(vault_key.error());
  // Needed because the recovery copy is added by loading, altering and saving the whole
  // description; another writer in between would have its change overwritten.
  auto held = VaultFileLock::acquire(ctx.data_dir);
  if (!held) return std::unexpected(held.error());
  auto code = generate_recovery_code(*held, ctx.data_dir, *vault_key);
  if (!code) return std::unexpected(code.error());
  // The entry says that a code was made, not what it is. The words leave through the answer alone.
  audit_log_append(ctx.data_dir, "recovery:generate");
  return base::Json(std::move(*code));
}

base::Result<base::Json> recover(const VaultContext& ctx, std::string_view mnemonic,
                                 std::string_view new_password) {
  auto held = VaultFileLock::acquire(ctx.data_dir);
  if (!held) return std::unexpected(held.error());
  // Must be read before the recovery overwrites it, as it is the state to return to. Its error is
  // looked at later, so that a malformed code is reported as such even when the description does
  // not load.
  auto previous = vault_meta_load(ctx.data_dir);
  auto recovered = vault_recover(*held, ctx.data_dir, mnemonic, new_password);
  if (!recovered) return std::unexpected(recovered.error());
  if (!previous) return std::unexpected(previous.error());  // cannot happen: recovering read it too
  // If the new password cannot be stored, the previous description returns with its recovery copy,
  // so the same code can be used again. The recovered key is not put in the slot: whether the
  // vault is unlocked does not change here.
  if (auto kept = vault_commands_detail::keep_password_in_step(ctx, *previous, new_password); !kept) {
    return std::unexpected(kept.error());
  }
  audit_log_append(ctx.data_dir, "recovery:reset");
  return base::Json(nullptr);
}

base::Result<base::Json> read_audit(const VaultContext& ctx) {
  base::Json out = base::Json::array();
  // At most kAuditReadLimit is asked for, which bounds the answer however long the log has grown.
  for (auto& line : read_audit_log(ctx.data_dir, kAuditReadLimit)) out.push_back(std::move(line));
  return out;
}

base::Result<base::Json> lock(const VaultContext& ctx) {
  // The key is dropped before the log is written, so locking does not depend on the audit entry.
  ctx.slot.clear();
  audit_log_append(ctx.data_dir, "lock");
  return base::Json(nullptr);
}

base::Result<base::Json> recover_set_aside(const VaultContext& ctx, std::string_view mnemonic,
                                           const std::vector<std::filesystem::path>& sealed_elsewhere) {
  // The current key is the one files are sealed under again, so the new vault must be unlocked
  // first; the code only gives access to the old key.
  auto vault_key = unlocked_vault_key(ctx.slot);
  if (!vault_key) return std::unexpected(vault_key.error());
  auto held = VaultFileLock::acquire(ctx.data_dir);
  if (!held) return std::unexpected(held.error());
  auto count = recover_set_aside_vault(*held, ctx.data_dir, mnemonic, *vault_key, sealed_elsewhere);
  if (!count) return std::unexpected(count.error());
  // A count of 0 is a success too: the code opened an old vault, but no file still needed its key.
  // It is logged as "recovery:set-aside:0".
  audit_log_append(ctx.data_dir, "recovery:set-aside:" + std::to_string(*count));
  return base::Json(static_cast<std::uint64_t>(*count));
}

}  // namespace app::vault::commands
