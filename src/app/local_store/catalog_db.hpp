// The catalogue database <data dir>/catalog.db: per local user the page's side-panel lists
// (directory, added, groups, channels, cards), the node-service list, and the users' profiles,
// whose extension attributes are kept sealed under the owning identity's seed.
//
// The functions below are the bodies of the catalog_*, server_* and profile_* commands. Each leases
// a connection from the store's connection cache (connection_cache.hpp) for its duration. Loading commands
// answer JSON text for the page to parse. Errors carry the page's text ("bad_user", "bad_kind", "bad_json",
// "too_large", the vault's texts) or SQLite's or the file system's own message.
//
// Blocking (disk, SQLite locks up to 5 s): run on the blocking workers only.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::local_store {

class Database;
class DatabaseLease;

inline constexpr const char* kCatalogFile = "catalog.db";
inline constexpr std::array<const char*, 5> kCatalogKinds = {"directory", "added", "groups", "channels",
                                                             "cards"};
inline constexpr std::size_t kMaxCatalogSaveBytes = 8388608;
inline constexpr std::size_t kMaxCatalogItems = 8000;
inline constexpr std::size_t kMaxCatalogItemBytes = 262144;
inline constexpr std::size_t kMaxServerSaveBytes = 1048576;
inline constexpr std::size_t kMaxServerItems = 50;
inline constexpr std::size_t kMaxProfileSaveBytes = 2097152;

inline constexpr const char* kVaultLockedText = "未解锁，请先输入主口令";
inline constexpr const char* kExtAttrsNotArrayText = "extAttrs 须为数组";

// A new connection to <data dir>/catalog.db, the tables created when missing.
base::Result<Database> open_catalog_db(const std::filesystem::path& data_dir);
// A connection to the catalogue from the store's connection cache.
base::Result<DatabaseLease> lease_catalog_db(const std::filesystem::path& data_dir);

// catalog_load: {"directory":[...],"added":[...],"groups":[...],"channels":[...],"cards":[...]}.
base::Result<std::string> load_catalog(const std::filesystem::path& data_dir, std::string_view user);
// catalog_save: replaces the items of (user, kind) with the array `data`.
base::Status save_catalog(const std::filesystem::path& data_dir, std::string_view user, std::string_view kind,
                          std::string_view data);

// server_load / server_save: the node-service list, at most 50 items.
base::Result<std::string> load_servers(const std::filesystem::path& data_dir);
base::Status save_servers(const std::filesystem::path& data_dir, std::string_view data);

// What the profile commands need of the vault: the vault key while it is unlocked, and a reader of
// an identity's seed (with the vault key; its error texts are answered as they stand, e.g.
// "用户身份不存在（可能已删除）").
struct ProfileVault {
  std::optional<crypto::SecretKey> vault_key;
  std::function<base::Result<crypto::SecretKey>(const crypto::SecretKey& vault_key,
                                                const std::string& user_key)>
      load_identity_seed;
};

// profile_save: stores the profile of identity `id`; a non-empty "extAttrs" array is sealed under
// the identity's seed and kept as "extAttrsEnc".
base::Status save_profile(const std::filesystem::path& data_dir, std::string_view id, std::string_view data,
                          const ProfileVault& vault);
// profile_load: {id: profile} with "extAttrs" restored where it opens (a warning is logged where not).
base::Result<std::string> load_profiles(const std::filesystem::path& data_dir, const ProfileVault& vault);

}  // namespace app::local_store
