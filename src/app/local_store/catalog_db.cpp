/*
 * Keeps ordered JSON lists in SQLite, one row per item, and answers them as JSON text. A save
 * checks its input, leases a connection, then deletes the old list and inserts the new one in one
 * transaction, so a list is replaced as a whole. An item's array position is stored as ord, and
 * loading sorts by it to restore the order while parsing each body again.
 */
#include "app/local_store/catalog_db.hpp"

#include <nlohmann/json.hpp>

#include "app/local_store/connection_cache.hpp"
#include "app/local_store/sqlite_db.hpp"
#include "app/local_store/store_keys.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace app::local_store {

namespace catalog_db_detail {

// Within record an id is unique per user and kind, so one id may stand in two lists. The server
// table has no user column: its list is shared by all users of the data directory. IF NOT EXISTS
// matters because the schema is handed over at each opening.
constexpr const char* kCatalogSchema =
    "CREATE TABLE IF NOT EXISTS record ("
    "user TEXT NOT NULL,"
    "kind TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "ord INTEGER NOT NULL,"
    "body TEXT NOT NULL,"
    "PRIMARY KEY (user, kind, id)"
    ");"
    "CREATE TABLE IF NOT EXISTS server ("
    "id TEXT PRIMARY KEY,"
    "ord INTEGER NOT NULL,"
    "body TEXT NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS profile ("
    "id TEXT PRIMARY KEY,"
    "body TEXT NOT NULL"
    ");";

// Unparsable text and JSON that is not an array, null included, get the same kBadJson answer; the
// parser's own error is dropped.
base::Result<base::Json> parse_array(std::string_view data) {
  auto value = base::parse_json_text(data, &base::decode_json_value);
  if (!value || !value->is_array()) return base::fail(kBadJson, base::ErrorKind::InvalidInput);
  return std::move(*value);
}

// The normalised id becomes the row's key, while the stored body keeps the id as the item spelled
// it. An item without a text id yields nothing, and the savers skip it rather than refuse the
// list.
std::optional<std::string> item_record_id(const base::Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("id");
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return normalize_record_id(it->get_ref<const std::string&>());
}

// Runs a query whose column 0 is a body; the parsed bodies as one array.
base::Result<base::Json> read_list(Statement& stmt) {
  base::Json list = base::Json::array();
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto value = base::parse_json_text(stmt.column_text(0), &base::decode_json_value);
    // A body that does not parse is left out without an error, so one bad row does not block the
    // list; a failing step ends the load.
    if (value) list.push_back(std::move(*value));
  }
  return list;
}

base::Result<base::Json> load_catalog_kind(Database& db, const std::string& user, const char* kind) {
  auto stmt = db.prepare("SELECT body FROM record WHERE user=?1 AND kind=?2 ORDER BY ord");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, user).bind(2, std::string_view(kind));
  return read_list(*stmt);
}

bool is_catalog_kind(std::string_view kind) {
  for (const char* k : kCatalogKinds)
    if (kind == k) return true;
  return false;
}

// Takes the file path, not the data directory, because it is also handed to the connection cache
// as the opener, with the same schema and busy timeout.
base::Result<Database> open_catalog_file(const std::filesystem::path& file) {
  auto db = Database::open(file, kStoreBusyTimeoutMs);
  if (!db) return db;
  if (auto ok = db->setup_wal(kCatalogSchema, kStoreBusyTimeoutMs); !ok) return std::unexpected(std::move(ok.error()));
  return db;
}

}  // namespace catalog_db_detail

base::Result<Database> open_catalog_db(const std::filesystem::path& data_dir) {
  return catalog_db_detail::open_catalog_file(data_dir / kCatalogFile);
}

base::Result<DatabaseLease> lease_catalog_db(const std::filesystem::path& data_dir) {
  return store_connections().lease(data_dir / kCatalogFile, &catalog_db_detail::open_catalog_file);
}

base::Result<std::string> load_catalog(const std::filesystem::path& data_dir, std::string_view user) {
  auto key = normalize_user_key(user);
  if (!key) return base::fail(kBadUser, base::ErrorKind::InvalidInput);
  return with_lease(lease_catalog_db(data_dir), [&](Database& db) -> base::Result<std::string> {
    base::Json answer = base::Json::object();
    // Each kind gets a member: one without rows answers [], and one failing query fails the whole
    // load.
    for (const char* kind : kCatalogKinds) {
      auto list = catalog_db_detail::load_catalog_kind(db, *key, kind);
      if (!list) return std::unexpected(std::move(list.error()));
      answer[kind] = std::move(*list);
    }
    return base::write_json_value(answer);
  });
}

base::Status save_catalog(const std::filesystem::path& data_dir, std::string_view user, std::string_view kind,
                          std::string_view data) {
  // The size is checked before parsing, and all input checks come before the lease, so refused
  // input does not touch the database. Exactly 8388608 bytes still pass.
  if (data.size() > kMaxCatalogSaveBytes) return base::fail(kTooLarge, base::ErrorKind::InvalidInput);
  auto key = normalize_user_key(user);
  if (!key) return base::fail(kBadUser, base::ErrorKind::InvalidInput);
  if (!catalog_db_detail::is_catalog_kind(kind)) return base::fail(kBadKind, base::ErrorKind::InvalidInput);
  auto items = catalog_db_detail::parse_array(data);
  if (!items) return std::unexpected(std::move(items.error()));
  return with_lease(lease_catalog_db(data_dir), [&](Database& db) -> base::Status {
    // Commit is reached only after the delete and all inserts have run. An empty array is valid
    // and leaves the list empty.
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    {
      auto clear = db.prepare("DELETE FROM record WHERE user=?1 AND kind=?2");
      if (!clear) return std::unexpected(std::move(clear.error()));
      clear->bind(1, *key).bind(2, kind);
      if (auto ok = clear->run(); !ok) return ok;
    }
    auto insert =
        db.prepare("INSERT OR REPLACE INTO record(user, kind, id, ord, body) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    // The cap counts input positions, not stored rows, so skipped items use it up too; items from
    // index 8000 on are dropped without an error. Skips leave gaps in ord, which sorting
    // tolerates. A repeated id replaces the earlier row: ids a, b, a end as b with ord 1 and a
    // with ord 2.
    for (std::size_t i = 0; i < items->size() && i < kMaxCatalogItems; ++i) {
      const base::Json& item = (*items)[i];
      auto id = catalog_db_detail::item_record_id(item);
      if (!id) continue;
      const std::string body = base::write_json_value(item);
      if (body.size() > kMaxCatalogItemBytes) continue;
      insert->reset();
      insert->bind(1, *key).bind(2, kind).bind(3, *id).bind(4, static_cast<std::int64_t>(i)).bind(5, body);
      if (auto ok = insert->run(); !ok) return ok;
    }
    return tx->commit();
  });
}

base::Result<std::string> load_servers(const std::filesystem::path& data_dir) {
  return with_lease(lease_catalog_db(data_dir), [&](Database& db) -> base::Result<std::string> {
    auto stmt = db.prepare("SELECT body FROM server ORDER BY ord");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto list = catalog_db_detail::read_list(*stmt);
    if (!list) return std::unexpected(std::move(list.error()));
    return base::write_json_value(*list);
  });
}

base::Status save_servers(const std::filesystem::path& data_dir, std::string_view data) {
  if (data.size() > kMaxServerSaveBytes) return base::fail(kTooLarge, base::ErrorKind::InvalidInput);
  auto items = catalog_db_detail::parse_array(data);
  if (!items) return std::unexpected(std::move(items.error()));
  return with_lease(lease_catalog_db(data_dir), [&](Database& db) -> base::Status {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto ok = db.exec("DELETE FROM server"); !ok) return ok;
    auto insert = db.prepare("INSERT OR REPLACE INTO server(id, ord, body) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    // Position, cap and repeated ids work as in save_catalog, with a cap of 50. Items have no size
    // limit of their own; only the whole input is measured.
    for (std::size_t i = 0; i < items->size() && i < kMaxServerItems; ++i) {
      const base::Json& item = (*items)[i];
      auto id = catalog_db_detail::item_record_id(item);
      if (!id) continue;
      insert->reset();
      insert->bind(1, *id).bind(2, static_cast<std::int64_t>(i)).bind(3, base::write_json_value(item));
      if (auto ok = insert->run(); !ok) return ok;
    }
    return tx->commit();
  });
}

}  // namespace app::local_store
