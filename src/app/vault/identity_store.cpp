#include "app/vault/identity_store.hpp"

#include <algorithm>
#include <system_error>

#include "app/vault/device_file.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_storage.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"

namespace app::vault {

base::Result<std::filesystem::path> identities_dir(const std::filesystem::path& data_dir) {
  auto dir = data_dir / kIdentitiesDirName;
  if (auto made = make_directories(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::string identity_id_of(const crypto::SecretKey& seed) {
  const auto pair = crypto::Ed25519KeyPair::from_seed(seed);
  return base::hex_encode(pair.public_key());
}

bool is_identity_file_name(std::string_view name) {
  return name.size() == kIdentityFileNameSize && name.ends_with(kIdentityFileSuffix);
}

base::Status store_identity_seed(const crypto::SecretKey& vault_key, const std::filesystem::path& dir,
                                 base::ByteView secret) {
  auto seed = crypto::SecretKey::from_bytes(secret);
  if (!seed) return base::fail(kSeedLengthText, base::ErrorKind::InvalidInput);
  const std::string id = identity_id_of(*seed);
  auto sealed = vault_seal(vault_key, seed->view());
  if (!sealed) return std::unexpected(sealed.error());
  return write_file_durably(dir / (id + std::string(kIdentityFileSuffix)), *sealed);
}

base::Result<std::string> vault_create_identity(const std::filesystem::path& data_dir,
                                                const VaultKeySlot& slot) {
  auto vault_key = unlocked_vault_key(slot);
  if (!vault_key) return std::unexpected(vault_key.error());
  const crypto::SecretKey seed = crypto::SecretKey::random();
  auto dir = identities_dir(data_dir);
  if (!dir) return std::unexpected(dir.error());
  if (auto stored = store_identity_seed(*vault_key, *dir, seed.view()); !stored) {
    return std::unexpected(stored.error());
  }
  return identity_id_of(seed);
}

base::Result<std::vector<std::string>> vault_list_identities(const std::filesystem::path& data_dir,
                                                             const VaultKeySlot& slot) {
  if (auto vault_key = unlocked_vault_key(slot); !vault_key) return std::unexpected(vault_key.error());
  auto dir = identities_dir(data_dir);
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::string> ids = list_device_file_ids(data_dir);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_identity_file_name(name)) ids.push_back(name.substr(0, 64));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

base::Result<crypto::SecretKey> load_identity_seed(const std::filesystem::path& data_dir,
                                                   const crypto::SecretKey& vault_key, std::string_view id) {
  auto dir = identities_dir(data_dir);
  if (!dir) return base::fail(kIdentityMissingText, base::ErrorKind::NotFound);
  auto sealed = read_whole_file(*dir / (std::string(id) + std::string(kIdentityFileSuffix)));
  if (!sealed) return base::fail(kIdentityMissingText, base::ErrorKind::NotFound);
  return open_identity_seed(vault_key, *sealed);
}

base::Result<crypto::SecretKey> open_identity_seed(const crypto::SecretKey& vault_key,
                                                   base::ByteView sealed) {
  auto plain = vault_open(vault_key, sealed);
  if (!plain) return std::unexpected(plain.error());
  auto seed = crypto::SecretKey::from_bytes(*plain);
  crypto::wipe(*plain);
  if (!seed) return base::fail(kSeedLengthText, base::ErrorKind::Parse);
  return std::move(*seed);
}

}  // namespace app::vault
