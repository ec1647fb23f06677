// The profile commands of the catalogue database: extension attributes sealed at rest.
#include <nlohmann/json.hpp>

#include "app/local_store/catalog_db.hpp"
#include "app/local_store/connection_cache.hpp"
#include "app/local_store/sqlite_db.hpp"
#include "app/local_store/store_keys.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "crypto/seal.hpp"

namespace app::local_store {

namespace profile_store_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::local_store"};
// Callers exchange the plaintext array under extAttrs; the body of an object profile is stored
// with the sealed form under extAttrsEnc instead.
inline constexpr const char* kExtAttrsMember = "extAttrs";
inline constexpr const char* kExtAttrsEncMember = "extAttrsEnc";

// Plaintext bytes that wipe themselves.
struct Plain {
  base::Bytes bytes;
  ~Plain() { crypto::wipe(bytes); }
};

// Needs vault.vault_key to be set, because it is dereferenced here; save_profile and load_profiles
// both test it before they get this far. An empty load_identity_seed callback counts as a missing
// identity.
base::Result<crypto::SecretKey> seed_for(const ProfileVault& vault, const std::string& id) {
  if (!vault.load_identity_seed) return base::fail("用户身份不存在（可能已删除）", base::ErrorKind::NotFound);
  return vault.load_identity_seed(*vault.vault_key, id);
}

// The attributes of a stored "extAttrsEnc" text, or the reason they cannot be restored.
base::Result<base::Json> open_ext_attrs(const ProfileVault& vault, const std::string& id,
                                        const std::string& enc) {
  auto seed = seed_for(vault, id);
  if (!seed) return std::unexpected(std::move(seed.error()));
  // From here the steps of save_profile are undone in reverse: base64 text to sealed bytes, sealed
  // bytes to plaintext with the identity's seed, plaintext to JSON.
  auto sealed = base::base64_decode(enc);
  if (!sealed) return base::fail("extAttrsEnc base64: " + sealed.error().message, base::ErrorKind::Parse);
  auto opened = crypto::open(*seed, *sealed);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Taking over the opened bytes here means that each return below wipes them, the parse failure
  // included.
  Plain plain{std::move(*opened)};
  auto value = base::parse_json_bytes(plain.bytes, &base::decode_json_value);
  if (!value) return base::fail("extAttrs 明文损坏: " + value.error().display(), base::ErrorKind::Parse);
  return std::move(*value);
}

}  // namespace profile_store_detail

// Splits an object profile before storing it: ordinary members stay readable in the body, the
// attributes go in sealed. {"name":"A","extAttrs":[1]} keeps name and gets the sealed text under
// extAttrsEnc. JSON that is no object is stored as it parsed. The checks and the sealing come
// before the database lease, so a refused save leaves the old row untouched.
base::Status save_profile(const std::filesystem::path& data_dir, std::string_view id, std::string_view data,
                          const ProfileVault& vault) {
  if (data.size() > kMaxProfileSaveBytes) return base::fail(kTooLarge, base::ErrorKind::InvalidInput);
  auto key = normalize_user_key(id);
  if (!key) return base::fail(kBadUser, base::ErrorKind::InvalidInput);
  if (!vault.vault_key) return base::fail(kVaultLockedText, base::ErrorKind::InvalidInput);
  auto parsed = base::parse_json_text(data, &base::decode_json_value);
  if (!parsed) return base::fail(kBadJson, base::ErrorKind::InvalidInput);
  base::Json& profile = *parsed;
  if (profile.is_object()) {
    // A sealed text supplied by the caller is dropped, so an object's body can only hold the one
    // made below.
    profile.erase(profile_store_detail::kExtAttrsEncMember);
    // Stays null when the member is absent, so absent, null and [] all end with no sealed member,
    // while a value such as {} or "x" is refused.
    base::Json attrs;
    if (auto it = profile.find(profile_store_detail::kExtAttrsMember); it != profile.end()) {
      attrs = std::move(*it);
      profile.erase(it);
    }
    if (attrs.is_array() && !attrs.empty()) {
      auto seed = profile_store_detail::seed_for(vault, *key);
      if (!seed) return std::unexpected(std::move(seed.error()));
      profile_store_detail::Plain plain{base::to_bytes(base::write_json_value(attrs))};
      auto sealed = crypto::seal(*seed, plain.bytes);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      profile[profile_store_detail::kExtAttrsEncMember] = base::base64_encode(*sealed);
    } else if (!attrs.is_null() && !attrs.is_array()) {
      return base::fail(kExtAttrsNotArrayText, base::ErrorKind::InvalidInput);
    }
  }
  const std::string body = base::write_json_value(profile);
  return with_lease(lease_catalog_db(data_dir), [&](Database& db) -> base::Status {
    // REPLACE swaps the whole body: saving a profile without extAttrs also discards attributes
    // sealed by an earlier save.
    auto insert = db.prepare("INSERT OR REPLACE INTO profile(id, body) VALUES (?1, ?2)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    insert->bind(1, *key).bind(2, body);
    return insert->run();
  });
}

base::Result<std::string> load_profiles(const std::filesystem::path& data_dir, const ProfileVault& vault) {
  if (!vault.vault_key) return base::fail(kVaultLockedText, base::ErrorKind::InvalidInput);
  return with_lease(lease_catalog_db(data_dir), [&](Database& db) -> base::Result<std::string> {
    auto stmt = db.prepare("SELECT id, body FROM profile");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    base::Json answer = base::Json::object();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      const std::string id(stmt->column_text(0));
      auto profile = base::parse_json_text(stmt->column_text(1), &base::decode_json_value);
      // A body that does not parse costs only its own entry; the other profiles are still
      // answered.
      if (!profile) continue;
      if (profile->is_object()) {
        auto it = profile->find(profile_store_detail::kExtAttrsEncMember);
        if (it != profile->end()) {
          // Moved out first, since erasing the member invalidates the iterator. The sealed text
          // leaves the answer whether or not it can be opened.
          base::Json enc = std::move(*it);
          profile->erase(it);
          if (enc.is_string()) {
            auto attrs = profile_store_detail::open_ext_attrs(vault, id, enc.get<std::string>());
            if (attrs) {
              (*profile)[profile_store_detail::kExtAttrsMember] = std::move(*attrs);
            } else {
              // The profile is answered without attributes instead of failing the whole load.
              profile->erase(profile_store_detail::kExtAttrsMember);
              profile_store_detail::kLog.warn("扩展属性解密失败: " + attrs.error().message);
            }
          }
        }
      }
      answer[id] = std::move(*profile);
    }
    return base::write_json_value(answer);
  });
}

}  // namespace app::local_store
