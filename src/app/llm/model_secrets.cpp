/*
 * Moves a model's secrets between memory and files sealed under the vault key. One writer serves
 * both kinds of secret; each reader loads the whole file, opens it with the same key and returns a
 * Result.
 */
#include "app/llm/model_secrets.hpp"

#include "app/llm/model_dir.hpp"
#include "app/vault/identity_store.hpp"
#include "app/vault/vault.hpp"
#include "app/vault/vault_storage.hpp"
#include "base/atomic_file.hpp"
#include "base/utf8.hpp"

namespace app::llm {

base::Status seal_to_file(const crypto::SecretKey& vault_key, const std::filesystem::path& path,
                          base::ByteView plain) {
  auto sealed = vault::vault_seal(vault_key, plain);
  if (!sealed) return base::fail(std::move(sealed.error()));
  return base::write_atomic(path, *sealed);
}

// A failed read becomes NotFound with a fixed text, while a failure to open the seal keeps its own
// error, so callers can tell the two apart.
base::Result<crypto::SecretKey> load_model_seed(const std::filesystem::path& models_dir,
                                                const crypto::SecretKey& vault_key,
                                                std::string_view local_id) {
  auto sealed = vault::read_whole_file(seed_path(models_dir, local_id));
  if (!sealed) return base::fail(kSeedMissingText, base::ErrorKind::NotFound);
  return vault::open_identity_seed(vault_key, *sealed);
}

base::Result<std::string> load_model_api_key(const std::filesystem::path& models_dir,
                                             const crypto::SecretKey& vault_key, std::string_view local_id) {
  auto sealed = vault::read_whole_file(key_path(models_dir, local_id));
  if (!sealed) return base::fail(kNoApiKeyText, base::ErrorKind::NotFound);
  auto plain = vault::vault_open(vault_key, *sealed);
  if (!plain) return base::fail(std::move(plain.error()));
  // The opened bytes are checked before they become text, and this early exit wipes them as well.
  if (!base::is_valid_utf8(*plain)) {
    crypto::wipe(*plain);
    return base::fail(kKeyNotUtf8Text, base::ErrorKind::Parse);
  }
  // The copy must be made before the wipe, which destroys the buffer it is taken from.
  std::string key(plain->begin(), plain->end());
  crypto::wipe(*plain);
  return key;
}

}  // namespace app::llm
