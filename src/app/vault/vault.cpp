/*
 * Builds, opens and re-wraps the vault description. A password is stretched into a password key,
 * which seals two things: the random vault key and a fixed tag that serves as verifier. Opening
 * runs the same derivation with the stored salt and parameters, checks the tag, and then unseals
 * the vault key. Since data is sealed under the vault key and not under the password, a password
 * change rewrites just the description. Bare seed files from the legacy layout are sealed under
 * the vault key here too.
 */
#include "app/vault/vault.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "app/vault/identity_store.hpp"
#include "crypto/argon2id.hpp"
#include "crypto/random.hpp"
#include "crypto/seal.hpp"

namespace app::vault {

namespace vault_detail {

// The plaintext of every verifier: one fixed value of this system.
constexpr std::string_view kVerifierTag = "quorvel-vault-v1";
static_assert(kVerifierTag.size() == 16);

bool is_verifier_tag(base::ByteView plaintext) { return base::as_text(plaintext) == kVerifierTag; }

}  // namespace vault_detail

base::Result<base::Bytes> vault_seal(crypto::KeyView key, base::ByteView plaintext) {
  return crypto::seal(key, plaintext);
}

base::Result<base::Bytes> vault_open(crypto::KeyView key, base::ByteView sealed) {
  return crypto::open(key, sealed);
}

base::Result<crypto::SecretKey> derive_password_key(std::string_view password, base::ByteView salt,
                                                    std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  const crypto::Argon2idParams params{.memory_kib = m, .passes = t, .lanes = p};
  return crypto::argon2id_key(params, base::as_bytes(password), salt);
}

bool vault_is_set_up(const std::filesystem::path& data_dir) { return path_exists(data_dir / kVaultFileName); }

bool vault_has_recovery(const std::filesystem::path& data_dir) {
  // A description that cannot be loaded counts as having no recovery copy; the error itself is not
  // passed on.
  auto meta = vault_meta_load(data_dir);
  return meta && meta->recovery_vk.has_value();
}

base::Result<VaultMeta> wrap_vault_key(const crypto::SecretKey& vault_key, std::string_view password) {
  VaultMeta meta;
  meta.version = 1;
  // A fresh salt on each call, so wrapping twice under the same password still gives different
  // password keys. The parameters are stored beside it because opening reads them from the
  // description.
  meta.kdf = Kdf{"argon2id", kKdfMemoryKib, kKdfPasses, kKdfLanes, crypto::random_bytes(kSaltSize)};
  auto password_key = derive_password_key(password, meta.kdf.salt, kKdfMemoryKib, kKdfPasses, kKdfLanes);
  if (!password_key) return std::unexpected(password_key.error());
  auto wrapped = vault_seal(*password_key, vault_key.view());
  if (!wrapped) return std::unexpected(wrapped.error());
  auto verifier = vault_seal(*password_key, base::as_bytes(vault_detail::kVerifierTag));
  if (!verifier) return std::unexpected(verifier.error());
  meta.wrapped_vk = std::move(*wrapped);
  meta.verifier = std::move(*verifier);
  return meta;  // the password key wipes itself here
}

base::Result<crypto::SecretKey> vault_setup(const VaultFileLock& /*held*/,
                                            const std::filesystem::path& data_dir, std::string_view password,
                                            bool import_legacy) {
  // An existing description is not overwritten: it holds the wrapped vault key, without which the
  // files sealed under that key could not be opened.
  if (vault_is_set_up(data_dir)) return base::fail(kAlreadySetUpText);
  // The folder must exist before the import below, since store_identity_seed does not create it.
  if (auto made = make_directories(data_dir / kIdentitiesDirName); !made)
    return std::unexpected(made.error());
  const crypto::SecretKey vault_key = crypto::SecretKey::random();
  auto meta = wrap_vault_key(vault_key, password);
  if (!meta) return std::unexpected(meta.error());
  // Saved before any seed is imported. In the other order, a stop in between could leave seeds
  // sealed under a key that was never written down, with their bare files already removed.
  if (auto saved = vault_meta_save(data_dir, *meta); !saved) return std::unexpected(saved.error());
  if (import_legacy) {
    if (auto imported = import_legacy_seeds(data_dir, vault_key); !imported) {
      return std::unexpected(imported.error());
    }
  }
  return vault_key;
}

base::Status import_legacy_seeds(const std::filesystem::path& data_dir, const crypto::SecretKey& vault_key) {
  const auto identities = data_dir / kIdentitiesDirName;
  // The candidates are gathered before any is processed, because the loop below adds and removes
  // files in the same folder that is being listed here.
  std::vector<std::filesystem::path> candidates{data_dir / kLegacyIdentityFileName};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(identities, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".seed")) candidates.push_back(it->path());
  }
  for (const auto& candidate : candidates) {
    auto bytes = read_whole_file(candidate);
    // A missing or unreadable candidate is passed over, so a data directory without legacy files
    // ends in success.
    if (!bytes) continue;
    // Only the size decides. A file of any other length is not taken for a seed and stays where it
    // is.
    const bool is_seed = bytes->size() == crypto::kKeySize;
    if (is_seed) {
      auto stored = store_identity_seed(vault_key, identities, *bytes);
      crypto::wipe(*bytes);
      // Stops with this bare seed still on disk, as well as those not yet reached; a later import
      // picks them up again.
      if (!stored) return stored;
      // store_identity_seed has synced the sealed copy to disk: the bare seed may go now.
      wipe_and_remove(candidate);
    } else {
      crypto::wipe(*bytes);
    }
  }
  return {};
}

base::Result<crypto::SecretKey> vault_unlock(const std::filesystem::path& data_dir,
                                             std::string_view password) {
  auto meta = vault_meta_load(data_dir);
  if (!meta) return std::unexpected(meta.error());
  // Uses the parameters stored in the description, not the constants for new vaults, so a vault
  // written with other values still opens.
  auto password_key = derive_password_key(password, meta->kdf.salt, meta->kdf.m, meta->kdf.t, meta->kdf.p);
  if (!password_key) return std::unexpected(password_key.error());
  // The verifier is checked before the wrapped key, so a wrong password gets its own answer, while
  // a failure past this point concerns the wrapped key itself.
  auto tag = vault_open(*password_key, meta->verifier);
  if (!tag || !vault_detail::is_verifier_tag(*tag))
    return base::fail(kWrongPasswordText, base::ErrorKind::InvalidInput);
  auto plain = vault_open(*password_key, meta->wrapped_vk);
  if (!plain) return std::unexpected(plain.error());
  auto vault_key = crypto::SecretKey::from_bytes(*plain);
  crypto::wipe(*plain);
  if (!vault_key) return base::fail(kVaultDamagedText, base::ErrorKind::Parse);
  return std::move(*vault_key);
}

base::Result<bool> vault_file_takes_password(const std::filesystem::path& path, std::string_view password) {
  auto bytes = read_whole_file(path);
  if (!bytes) return base::fail("无法读取 " + path.filename().string(), base::ErrorKind::Io);
  auto meta = parse_vault_meta(base::as_text(*bytes));
  if (!meta) return base::fail(path.filename().string() + " 无法解析", base::ErrorKind::Parse);
  auto password_key = derive_password_key(password, meta->kdf.salt, meta->kdf.m, meta->kdf.t, meta->kdf.p);
  if (!password_key) return std::unexpected(password_key.error());
  auto tag = vault_open(*password_key, meta->verifier);
  // A verifier that does not open is the plain answer false, not an error; errors are kept for the
  // cases above, where nothing could be tested.
  return tag && vault_detail::is_verifier_tag(*tag);
}

base::Result<crypto::SecretKey> vault_change_password(const VaultFileLock& /*held*/,
                                                      const std::filesystem::path& data_dir,
                                                      std::string_view old_password,
                                                      std::string_view new_password) {
  // Loaded for its recovery copy, which the newly wrapped description lacks.
  auto current = vault_meta_load(data_dir);
  if (!current) return std::unexpected(current.error());
  auto vault_key = vault_unlock(data_dir, old_password);
  if (!vault_key) return std::unexpected(vault_key.error());
  auto meta = wrap_vault_key(*vault_key, new_password);
  if (!meta) return std::unexpected(meta.error());
  // The old recovery copy stays valid because it seals the vault key, and that key does not
  // change.
  meta->recovery_vk = std::move(current->recovery_vk);
  if (auto saved = vault_meta_save(data_dir, *meta); !saved) return std::unexpected(saved.error());
  return std::move(*vault_key);
}

}  // namespace app::vault
