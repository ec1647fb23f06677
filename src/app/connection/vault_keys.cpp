/*
 * Each call that needs the disk asks the resolver for the data directory anew and passes it, with
 * the caller's key and user, to a free function of the vault. unlocked_vault_key alone reads the
 * slot, and its result is the vault key that seed loading and device key creation expect as an
 * argument.
 */
#include "app/connection/vault_keys.hpp"

#include "app/vault/audit_log.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/identity_store.hpp"

namespace app::connection {

base::Result<crypto::SecretKey> VaultIdentityKeys::unlocked_vault_key() {
  return vault::unlocked_vault_key(slot_);
}

std::optional<crypto::SecretKey> VaultIdentityKeys::load_identity_seed(const crypto::SecretKey& vault_key,
                                                                       std::string_view user) {
  // A directory that cannot be resolved and a seed that cannot be loaded both come back as an
  // empty optional, so the caller cannot tell them apart.
  auto dir = data_dir_();
  if (!dir) return std::nullopt;
  auto seed = vault::load_identity_seed(*dir, vault_key, user);
  if (!seed) return std::nullopt;
  return std::move(*seed);
}

base::Result<std::optional<DeviceKey>> VaultIdentityKeys::ensure_device_key(
    const crypto::SecretKey& vault_key, std::string_view user, const std::optional<crypto::SecretKey>& seed) {
  auto dir = data_dir_();
  if (!dir) return std::unexpected(dir.error());
  auto record = vault::ensure_device_key(*dir, vault_key, user, seed);
  if (!record) return std::unexpected(record.error());
  // An empty record is a success without a device key, kept apart from the error above.
  if (!record->has_value()) return std::optional<DeviceKey>();
  return std::optional<DeviceKey>(DeviceKey{std::move((*record)->seed), std::move((*record)->cert)});
}

base::Status VaultIdentityKeys::forget_revoked_device(std::string_view user) {
  auto dir = data_dir_();
  if (!dir) return std::unexpected(dir.error());
  // A mark that cannot be written costs only the later wording (an identity that is gone).
  (void)vault::forget_revoked_device_file(*dir, user);
  vault::audit_log_append(*dir, "device:revoked");
  return {};
}

bool VaultIdentityKeys::device_revoked(std::string_view user) {
  auto dir = data_dir_();
  return dir && vault::device_revoked_here(*dir, user);
}

}  // namespace app::connection
