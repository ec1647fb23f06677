/*
 * Keeps a user's conversations and unread counters in SQLite and hands the summary back as JSON
 * text. Each command leases a connection to the user's file, validates its input, and runs its
 * statements on that connection; failures travel up as results. Both append commands end in one
 * insert routine, which numbers, deduplicates and trims inside a single transaction. The order of
 * messages is the stored position ord, never the time a message claims. The schema batch runs at
 * each open, so the statements can rely on the tables being there.
 */
#include "app/local_store/chat_store.hpp"

#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/local_store/connection_cache.hpp"
#include "app/local_store/message_text.hpp"
#include "app/local_store/sqlite_db.hpp"
#include "app/local_store/store_keys.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/os_error.hpp"

namespace app::local_store {

namespace chat_store_detail {

// The primary key (conv, id) is what lets INSERT OR IGNORE drop a message already stored, so the
// same id may still appear in two conversations. The index on (conv, ord) serves the highest
// position, the newest body and the oldest rows to trim without sorting. IF NOT EXISTS matters
// because the batch runs again on files that already have the tables.
constexpr const char* kChatSchema =
    "CREATE TABLE IF NOT EXISTS msg ("
    "conv TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "ts INTEGER NOT NULL,"
    "ord INTEGER NOT NULL,"
    "body TEXT NOT NULL,"
    "PRIMARY KEY (conv, id)"
    ");"
    "CREATE INDEX IF NOT EXISTS msg_conv_ord ON msg(conv, ord);"
    "CREATE TABLE IF NOT EXISTS unread ("
    "conv TEXT PRIMARY KEY,"
    "n INTEGER NOT NULL"
    ");";

// Accepts JSON of whatever shape and folds every parse failure into one error; callers that need
// an array or an object check for it themselves.
base::Result<base::Json> parse_any(std::string_view text) {
  auto value = base::parse_json_text(text, &base::decode_json_value);
  if (!value) return base::fail(kBadJson, base::ErrorKind::InvalidInput);
  return std::move(*value);
}

// The message's "ts" when it is a non-negative integer, else 0.
std::uint64_t message_ts(const base::Json& msg) {
  if (!msg.is_object()) return 0;
  auto it = msg.find("ts");
  if (it == msg.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Falls back to a generated id when "id" is missing, empty or not a string: ts 1700 at index 2
// gives "m1700-2". The index keeps messages of one batch apart when they share a ts. Nothing
// random goes in, so the same batch sent twice yields the same ids and the second copy is ignored.
std::string message_id(const base::Json& msg, std::uint64_t ts, std::size_t index) {
  if (msg.is_object()) {
    auto it = msg.find("id");
    if (it != msg.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "m" + std::to_string(ts) + "-" + std::to_string(index);
}

// Rows are stored under the normalised key, so a caller's spelling of the conversation must pass
// through here before it reaches a statement.
base::Result<std::string> conv_key(std::string_view conv) {
  auto key = normalize_conv_key(conv);
  if (!key) return base::fail(kBadConv, base::ErrorKind::InvalidInput);
  return std::move(*key);
}

// Creates the directory of `file` when missing, opens it and runs the schema batch.
base::Result<Database> open_chat_file(const std::filesystem::path& file) {
  std::error_code ec;
  // SQLite creates a missing file but not a missing directory, so this has to come before the
  // open. A directory that already exists is no error.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return base::fail(base::os_error(ec));
  auto db = Database::open(file, kStoreBusyTimeoutMs);
  if (!db) return db;
  if (auto ok = db->setup_wal(kChatSchema, kStoreBusyTimeoutMs); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = define_message_functions(*db); !ok) return std::unexpected(std::move(ok.error()));
  return db;
}

// A store the full disk keeps from opening (the shared-memory index beside its file cannot be
// made) is still read: a connection in exclusive locking mode keeps that index in its own memory.
// It holds the file against every other connection, so it serves one command and is closed.
base::Result<Database> open_chat_file_alone(const std::filesystem::path& file) {
  auto db = Database::open(file, kStoreBusyTimeoutMs);
  if (!db) return db;
  // Must come before setup_wal: SQLite does without the shared-memory file only if exclusive mode
  // is set before the first access in write-ahead mode.
  if (auto ok = db->exec("PRAGMA locking_mode=EXCLUSIVE"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = db->setup_wal(kChatSchema, kStoreBusyTimeoutMs); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = define_message_functions(*db); !ok) return std::unexpected(std::move(ok.error()));
  return db;
}

}  // namespace chat_store_detail

// Opens outside the cache: the caller owns the connection, and there is no fallback to the
// exclusive opener when the disk is full.
base::Result<Database> open_chats_db(const std::filesystem::path& data_dir, std::string_view user) {
  auto file = chats_db_file(data_dir, user);
  if (!file) return std::unexpected(std::move(file.error()));
  return chat_store_detail::open_chat_file(*file);
}

base::Result<std::filesystem::path> chats_db_file(const std::filesystem::path& data_dir,
                                                  std::string_view user) {
  // Only the normalised key becomes part of the path, so a name the normaliser refuses never
  // reaches the file system.
  auto key = normalize_user_key(user);
  if (!key) return base::fail(kBadUser, base::ErrorKind::InvalidInput);
  return data_dir / "chats" / (*key + ".db");
}

base::Result<DatabaseLease> lease_chats_db(const std::filesystem::path& data_dir, std::string_view user) {
  auto file = chats_db_file(data_dir, user);
  if (!file) return std::unexpected(std::move(file.error()));
  // The cache calls the second opener only after the first has failed for a full disk; the path is
  // also what idle connections are looked up by.
  return store_connections().lease(*file, &chat_store_detail::open_chat_file,
                                   &chat_store_detail::open_chat_file_alone);
}

// Positions are read and written under one write transaction, and the commit is the last step, so
// an error return on the way leaves the whole batch uncommitted. The answer counts inserted rows
// before trimming: 10001 new messages put into an empty conversation answer 10001 although 10000
// remain.
base::Result<std::uint32_t> insert_chat_trimmed(Database& db, const std::string& conv,
                                                const std::vector<base::Json>& messages) {
  auto tx = Transaction::begin_write(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto next_ord = db.prepare("SELECT COALESCE(MAX(ord), -1) FROM msg WHERE conv=?1");
  if (!next_ord) return std::unexpected(std::move(next_ord.error()));
  auto insert = db.prepare("INSERT OR IGNORE INTO msg(conv, id, ts, ord, body) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return std::unexpected(std::move(insert.error()));

  std::uint32_t added = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const base::Json& msg = messages[i];
    const std::uint64_t ts = chat_store_detail::message_ts(msg);
    const std::string id = chat_store_detail::message_id(msg, ts, i);
    // The highest position is read again for each message, because the previous insert may have
    // been ignored. A duplicate therefore uses up no number: after positions 0 and 1, a duplicate
    // followed by a new message stores the new one at 2.
    next_ord->reset();
    next_ord->bind(1, conv);
    auto row = next_ord->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // An empty conversation yields -1 from the query, so its first message gets position 0. The
    // column is read before the reset below, which ends the row.
    const std::int64_t ord = (*row ? next_ord->column_int64(0) : -1) + 1;
    next_ord->reset();
    const std::string body = base::write_json_value(msg);
    constexpr auto kMaxTs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    insert->reset();
    // SQLite integers are signed, so a larger ts is capped at the 64-bit signed maximum instead of
    // turning negative. The generated id and the stored body keep the uncapped number.
    insert->bind(1, conv).bind(2, id).bind(3, static_cast<std::int64_t>(std::min(ts, kMaxTs)));
    insert->bind(4, ord).bind(5, body);
    if (auto ok = insert->run(); !ok) return std::unexpected(std::move(ok.error()));
    // An ignored duplicate changes no row, so it is not counted.
    if (db.changes() > 0) ++added;
  }

  // A batch of nothing but duplicates cannot have grown the conversation, so the count over its
  // rows is skipped.
  if (added > 0) {
    auto count = db.prepare("SELECT COUNT(*) FROM msg WHERE conv=?1");
    if (!count) return std::unexpected(std::move(count.error()));
    count->bind(1, conv);
    auto row = count->step();
    if (!row) return std::unexpected(std::move(row.error()));
    const std::int64_t n = *row ? count->column_int64(0) : 0;
    count->reset();
    if (n > kMaxConversationMessages) {
      // Removes exactly the excess, lowest positions first: with 10003 rows the three oldest go.
      // The highest position survives, so numbering continues upward and trimmed numbers are not
      // handed out again.
      auto trim = db.prepare(
          "DELETE FROM msg WHERE conv=?1 AND ord IN (SELECT ord FROM msg WHERE conv=?1 ORDER BY ord ASC "
          "LIMIT ?2)");
      if (!trim) return std::unexpected(std::move(trim.error()));
      trim->bind(1, conv).bind(2, n - kMaxConversationMessages);
      if (auto ok = trim->run(); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  return added;
}

base::Result<bool> chat_append(const std::filesystem::path& data_dir, std::string_view user,
                               std::string_view conv, std::string_view msg) {
  return with_lease(lease_chats_db(data_dir, user), [&](Database& db) -> base::Result<bool> {
    // Refused arguments are InvalidInput, which with_lease does not treat as a storage failure, so
    // the connection can still go back to the cache.
    auto key = chat_store_detail::conv_key(conv);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = chat_store_detail::parse_any(msg);
    if (!value) return std::unexpected(std::move(value.error()));
    std::vector<base::Json> list;
    list.push_back(std::move(*value));
    auto added = insert_chat_trimmed(db, *key, list);
    if (!added) return std::unexpected(std::move(added.error()));
    return *added > 0;
  });
}

base::Result<std::uint32_t> chat_append_many(const std::filesystem::path& data_dir, std::string_view user,
                                             std::string_view conv, std::string_view data) {
  // Checked before leasing, so an oversized text costs neither parsing nor a connection. Exactly
  // the limit is still accepted.
  if (data.size() > kMaxAppendManyBytes) return base::fail(kTooLarge, base::ErrorKind::InvalidInput);
  return with_lease(lease_chats_db(data_dir, user), [&](Database& db) -> base::Result<std::uint32_t> {
    auto key = chat_store_detail::conv_key(conv);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = chat_store_detail::parse_any(data);
    if (!value) return std::unexpected(std::move(value.error()));
    // A single message object is refused here, while an empty array is valid and answers 0.
    if (!value->is_array()) return base::fail(kBadJson, base::ErrorKind::InvalidInput);
    std::vector<base::Json> list;
    list.reserve(value->size());
    for (auto& item : *value) list.push_back(std::move(item));
    return insert_chat_trimmed(db, *key, list);
  });
}

base::Result<std::string> chat_open(const std::filesystem::path& data_dir, std::string_view user) {
  return with_lease(lease_chats_db(data_dir, user), [&](Database& db) -> base::Result<std::string> {
    base::Json convos = base::Json::object();
    {
      // One row per conversation that has messages; the inner query takes the body at the highest
      // position, which need not be the one with the latest ts.
      auto stmt = db.prepare(
          "SELECT conv, COUNT(*), (SELECT body FROM msg m2 WHERE m2.conv = msg.conv ORDER BY ord DESC LIMIT "
          "1)\n"
          "FROM msg GROUP BY conv");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        // A stored body that no longer parses becomes null for that conversation alone, so the
        // rest of the list still opens.
        auto last = base::parse_json_text(stmt->column_text(2), &base::decode_json_value);
        base::Json entry = base::Json::object();
        entry["count"] = stmt->column_int64(1);
        entry["last"] = last ? std::move(*last) : base::Json(nullptr);
        convos[std::string(stmt->column_text(0))] = std::move(entry);
      }
    }
    base::Json unread = base::Json::object();
    {
      // Read separately from the messages, so a counter may name a conversation that is absent
      // from "convos".
      auto stmt = db.prepare("SELECT conv, n FROM unread WHERE n > 0");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        unread[std::string(stmt->column_text(0))] = stmt->column_int64(1);
      }
    }
    base::Json answer = base::Json::object();
    answer["v"] = 2;
    answer["unread"] = std::move(unread);
    answer["convos"] = std::move(convos);
    return base::write_json_value(answer);
  });
}

base::Status chat_unread_save(const std::filesystem::path& data_dir, std::string_view user,
                              std::string_view data) {
  return with_lease(lease_chats_db(data_dir, user), [&](Database& db) -> base::Status {
    // Parsed before the transaction starts, so malformed text leaves the old counters untouched.
    auto value = chat_store_detail::parse_any(data);
    if (!value) return std::unexpected(std::move(value.error()));
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // The save replaces everything: a conversation left out of the data loses its counter, and
    // valid JSON that is not an object, such as [], clears them all.
    if (auto ok = db.exec("DELETE FROM unread"); !ok) return ok;
    if (value->is_object()) {
      auto insert = db.prepare("INSERT INTO unread(conv, n) VALUES (?1, ?2)");
      if (!insert) return std::unexpected(std::move(insert.error()));
      for (const auto& [name, count] : value->items()) {
        auto key = normalize_conv_key(name);
        // Entries that don't qualify are skipped without failing the save. A count of 0 is stored
        // as no row at all, and a count above the signed maximum could not be bound unchanged.
        if (!key || !count.is_number_unsigned()) continue;
        const std::uint64_t n = count.get<std::uint64_t>();
        if (n == 0 || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
        insert->reset();
        insert->bind(1, *key).bind(2, static_cast<std::int64_t>(n));
        if (auto ok = insert->run(); !ok) return ok;
      }
    }
    return tx->commit();
  });
}

std::optional<std::uint64_t> gram_id_from_json(const base::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Covers values held as signed integers; a negative one falls through to the string test and
  // gives nothing.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // The largest 64-bit unsigned number has 20 digits, so longer text is refused even when it is
  // only leading zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161 a final 5 is accepted, giving the maximum 18446744073709551615, while a
    // final 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace app::local_store
