/*
 * Writes model records and their sealed secrets so that a record does not point at a secret that
 * failed to be stored. A secret is sealed to its own file first and the record saved after it.
 * Both entry points need the unlocked vault key and check a given local id before building a path
 * from it. The id of an existing model selects its record; a blank id makes a new model.
 */
#include "app/llm/model_upsert.hpp"

#include <system_error>

#include "app/connection/text_rules.hpp"
#include "app/llm/model_secrets.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"

namespace app::llm {

namespace model_upsert_detail {

// A fresh local id: 16 random bytes as 32 lower-case hexadecimal digits.
std::string new_local_id() { return base::hex_encode(crypto::random_bytes(kLocalIdDigits / 2)); }

}  // namespace model_upsert_detail

// Takes the record by value and corrects it on the way: identity, hasKey, online and pid come from
// here, not from the caller.
base::Result<ModelShare> upsert_model_share(const ShareServices& services, ModelShare share) {
  auto vault_key = state::unlocked_vault_key(services.state);
  if (!vault_key) return base::fail(std::move(vault_key.error()));
  auto dir = llm_model_dir(services.data_dir);
  if (!dir) return base::fail(std::move(dir.error()));
  if (connection::trim_unicode(share.model).empty()) {
    return base::fail(kModelNameRequiredText, base::ErrorKind::InvalidInput);
  }
  // A blank display name falls back to the model name, which the check above has shown not to be
  // blank.
  if (connection::trim_unicode(share.display_name).empty()) share.display_name = share.model;

  // The seed file of a model created by this call: it goes again when the record cannot be stored,
  // so that no identity is left behind without its model.
  std::optional<std::filesystem::path> new_seed_file;
  // An id of spaces alone counts as blank and creates a model. Any other id must pass the check as
  // written, untrimmed, and its record must already exist.
  if (!connection::trim_unicode(share.local_id).empty()) {
    if (auto checked = check_local_id(share.local_id); !checked)
      return base::fail(std::move(checked.error()));
    auto stored = read_model_share(*dir, share.local_id);
    if (!stored) return base::fail(std::move(stored.error()));
    // The stored entity id replaces the caller's, so an edit cannot detach a model from the key
    // pair its seed belongs to.
    share.entity_id = stored->entity_id;
    std::error_code ec;
    // An error while looking for the seed counts as a missing seed; the record is then left as it
    // was.
    if (!std::filesystem::exists(seed_path(*dir, share.local_id), ec) || ec) {
      return base::fail(kSeedLostText, base::ErrorKind::NotFound);
    }
  } else {
    share.local_id = model_upsert_detail::new_local_id();
    const auto identity = crypto::Ed25519KeyPair::generate();
    // The entity id is the public key in hexadecimal, and the seed sealed below is the private
    // half of the same pair.
    share.entity_id = base::hex_encode(identity.public_key());
    const auto path = seed_path(*dir, share.local_id);
    if (auto sealed = seal_to_file(*vault_key, path, identity.seed().view()); !sealed) {
      return base::fail(std::move(sealed.error()));
    }
    new_seed_file = path;
  }
  share.has_key = file_exists(key_path(*dir, share.local_id));
  // Run state is not a setting, so whatever the page sent is cleared before saving.
  share.online = false;
  share.pid.reset();
  if (auto saved = save_model_share(*dir, share); !saved) {
    if (new_seed_file) {
      std::error_code ec;
      // The error_code form does not throw, so the caller still gets the reason why the save
      // failed.
      std::filesystem::remove(*new_seed_file, ec);
    }
    return base::fail(std::move(saved.error()));
  }
  return share;
}

// Trims the key, then updates the key file and the record's hasKey together; the model must
// already have a record.
base::Status set_model_api_key(const ShareServices& services, std::string_view local_id,
                               std::string_view api_key) {
  auto vault_key = state::unlocked_vault_key(services.state);
  if (!vault_key) return base::fail(std::move(vault_key.error()));
  if (auto checked = check_local_id(local_id); !checked) return checked;
  auto dir = llm_model_dir(services.data_dir);
  if (!dir) return base::fail(std::move(dir.error()));
  auto share = read_model_share(*dir, local_id);
  if (!share) return base::fail(std::move(share.error()));
  const std::string_view key = connection::trim_unicode(api_key);
  if (!key.empty()) {
    // If sealing fails the record is not saved, so hasKey does not turn true for a key that was
    // not written.
    if (auto sealed = seal_to_file(*vault_key, key_path(*dir, local_id), base::as_bytes(key)); !sealed)
      return sealed;
    share->has_key = true;
  } else {
    std::error_code ec;
    std::filesystem::remove(key_path(*dir, local_id), ec);
    share->has_key = false;
  }
  return save_model_share(*dir, *share);
}

}  // namespace app::llm
