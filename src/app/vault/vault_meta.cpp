/*
 * Turns the vault description into JSON text and back, and moves it between memory and vault.json.
 * One field table per struct serves both directions. Loading runs from raw bytes through a UTF-8
 * check to the parser, and the first step that fails ends it. Loading takes no lock, so a caller
 * that changes the description must hold the lock from load to save.
 */
#include "app/vault/vault_meta.hpp"

#include "app/vault/vault_storage.hpp"
#include "base/json_record.hpp"
#include "base/utf8.hpp"

namespace app::vault {

const base::json::RecordSpec& json_spec(std::type_identity<Kdf>) {
  namespace json = base::json;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The quoted names are the keys in the stored file; renaming one changes the file format.
  static const json::RecordSpec spec = json::record<Kdf>("Kdf", {
                                                                    json::field("alg", &Kdf::alg),
                                                                    json::field("m", &Kdf::m),
                                                                    json::field("t", &Kdf::t),
                                                                    json::field("p", &Kdf::p),
                                                                    json::field("salt", &Kdf::salt),
                                                                });
  return spec;
}

const base::json::RecordSpec& json_spec(std::type_identity<VaultMeta>) {
  namespace json = base::json;
  static const json::RecordSpec spec =
      json::record<VaultMeta>("VaultMeta", {
                                               json::field("version", &VaultMeta::version),
                                               json::field("kdf", &VaultMeta::kdf),
                                               json::field("verifier", &VaultMeta::verifier),
                                               json::field("wrapped_vk", &VaultMeta::wrapped_vk),
                                               json::field("recovery_vk", &VaultMeta::recovery_vk),
                                           });
  return spec;
}

base::JsonResult<VaultMeta> decode_vault_meta(base::JsonReader& reader) {
  return base::json::decode<VaultMeta>(reader);
}

base::JsonResult<Kdf> decode_kdf(base::JsonReader& reader) { return base::json::decode<Kdf>(reader); }

base::JsonResult<VaultMeta> parse_vault_meta(std::string_view text) {
  return base::parse_json_text(text, &decode_vault_meta);
}

std::string encode_vault_meta(const VaultMeta& meta) {
  return base::json::encode(meta, base::JsonLayout::Pretty);
}

base::Result<VaultMeta> vault_meta_load(const std::filesystem::path& data_dir) {
  const auto bytes = read_whole_file(data_dir / kVaultFileName);
  // read_whole_file gives nothing for any failed read, so NotFound also covers a file that exists
  // but cannot be opened.
  if (!bytes) return base::fail(kNotSetUpText, base::ErrorKind::NotFound);
  // Not text at all: as unreadable for the user, but a damaged file rather than a missing one.
  if (!base::is_valid_utf8(*bytes)) return base::fail(kNotSetUpText, base::ErrorKind::Parse);
  auto meta = parse_vault_meta(base::as_text(*bytes));
  if (!meta) return std::unexpected(base::to_error(meta.error()));
  return std::move(*meta);
}

base::Status vault_meta_save(const std::filesystem::path& data_dir, const VaultMeta& meta) {
  const std::string text = encode_vault_meta(meta);
  // An error here does not prove that the old file is still in place: the replacement comes before
  // the directory sync, so a failed sync reports an error with the new description already there.
  return write_file_durably(data_dir / kVaultFileName, base::as_bytes(text));
}

}  // namespace app::vault
