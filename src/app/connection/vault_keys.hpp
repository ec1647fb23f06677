// IdentityKeys on the identity vault: seeds and device files in the application data
// directory, the vault key from its slot.
#pragma once

#include <filesystem>
#include <functional>

#include "app/connection/app_handle.hpp"
#include "app/vault/vault_key_slot.hpp"

namespace app::connection {

// Resolves (and creates) the application data directory, or answers the error's text.
using DataDirResolver = std::function<base::Result<std::filesystem::path>()>;

class VaultIdentityKeys final : public IdentityKeys {
 public:
  // `slot` must outlive this object.
  VaultIdentityKeys(DataDirResolver data_dir, const vault::VaultKeySlot& slot)
      : data_dir_(std::move(data_dir)), slot_(slot) {}

  base::Result<crypto::SecretKey> unlocked_vault_key() override;
  std::optional<crypto::SecretKey> load_identity_seed(const crypto::SecretKey& vault_key,
                                                      std::string_view user) override;
  base::Result<std::optional<DeviceKey>> ensure_device_key(
      const crypto::SecretKey& vault_key, std::string_view user,
      const std::optional<crypto::SecretKey>& seed) override;
  base::Status forget_revoked_device(std::string_view user) override;
  bool device_revoked(std::string_view user) override;

 private:
  DataDirResolver data_dir_;
  const vault::VaultKeySlot& slot_;
};

}  // namespace app::connection
