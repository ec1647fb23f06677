#include "app/local_store/inbox_journal.hpp"

#include <system_error>

#include "app/local_store/store_keys.hpp"

namespace app::local_store {

namespace inbox_journal_detail {

constexpr const char* kJournalSchema =
    "CREATE TABLE IF NOT EXISTS held (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,"
    " event TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sent (n INTEGER PRIMARY KEY AUTOINCREMENT, local_id TEXT NOT NULL UNIQUE,"
    " gram_id INTEGER NOT NULL);";

// Gram ids are unsigned 64-bit; SQLite keeps signed ones, so the bits travel unchanged.
std::int64_t stored_id(std::uint64_t id) { return static_cast<std::int64_t>(id); }
std::uint64_t read_id(std::int64_t stored) { return static_cast<std::uint64_t>(stored); }

}  // namespace inbox_journal_detail

base::Result<InboxJournal> InboxJournal::open(const std::filesystem::path& data_dir, std::string_view owner) {
  if (!is_hex64(owner)) return base::fail(kBadUser, base::ErrorKind::InvalidInput);
  const std::filesystem::path file = data_dir / "inbox" / (ascii_lower(owner) + ".db");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return base::fail(ec.message(), base::ErrorKind::Io);
  auto db = Database::open(file, kStoreBusyTimeoutMs);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto ok = db->setup_wal(inbox_journal_detail::kJournalSchema, kStoreBusyTimeoutMs); !ok)
    return std::unexpected(std::move(ok.error()));
  // A commit is on the disk when it answers: the write-ahead log is synced at every commit.
  if (auto ok = db->exec("PRAGMA synchronous=FULL;"); !ok) return std::unexpected(std::move(ok.error()));
  return InboxJournal(std::move(*db));
}

base::Status InboxJournal::hold(std::string_view id, std::string_view event) {
  auto insert = db_.prepare("INSERT OR IGNORE INTO held(id, event) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  return insert->bind(1, id).bind(2, event).run();
}

base::Status InboxJournal::forget(std::string_view id) {
  // Not synced: lost to a crash of the machine, it only hands the event again. (The next synced
  // commit takes it to the disk as well.)
  if (auto ok = db_.exec("PRAGMA synchronous=NORMAL;"); !ok) return ok;
  auto remove = db_.prepare("DELETE FROM held WHERE id=?1");
  base::Status done =
      remove ? remove->bind(1, id).run() : base::Status(std::unexpected(std::move(remove.error())));
  if (auto ok = db_.exec("PRAGMA synchronous=FULL;"); !ok && done) return ok;
  return done;
}

base::Result<std::vector<InboxJournal::Held>> InboxJournal::held() {
  auto select = db_.prepare("SELECT id, event FROM held ORDER BY n");
  if (!select) return std::unexpected(std::move(select.error()));
  std::vector<Held> out;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.push_back(Held{std::string(select->column_text(0)), std::string(select->column_text(1))});
  }
  return out;
}

base::Status InboxJournal::keep_sent(std::string_view local_id, std::uint64_t gram_id, std::size_t kept) {
  auto tx = Transaction::begin_write(db_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // A copy sent again takes the newest place.
  auto remove = db_.prepare("DELETE FROM sent WHERE local_id=?1");
  if (!remove) return std::unexpected(std::move(remove.error()));
  if (auto done = remove->bind(1, local_id).run(); !done) return done;
  auto insert = db_.prepare("INSERT INTO sent(local_id, gram_id) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  if (auto done = insert->bind(1, local_id).bind(2, inbox_journal_detail::stored_id(gram_id)).run(); !done)
    return done;
  auto trim = db_.prepare("DELETE FROM sent WHERE n <= (SELECT MAX(n) FROM sent) - ?1");
  if (!trim) return std::unexpected(std::move(trim.error()));
  if (auto done = trim->bind(1, static_cast<std::int64_t>(kept)).run(); !done) return done;
  return tx->commit();
}

base::Result<std::optional<std::uint64_t>> InboxJournal::sent(std::string_view local_id) {
  auto select = db_.prepare("SELECT gram_id FROM sent WHERE local_id=?1");
  if (!select) return std::unexpected(std::move(select.error()));
  auto row = select->bind(1, local_id).step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{inbox_journal_detail::read_id(select->column_int64(0))};
}

base::Result<std::uint64_t> InboxJournal::highest_sent() {
  // Compared as stored (signed): ids stay below 2^53.
  auto select = db_.prepare("SELECT COALESCE(MAX(gram_id), 0) FROM sent");
  if (!select) return std::unexpected(std::move(select.error()));
  auto row = select->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? inbox_journal_detail::read_id(select->column_int64(0)) : 0;
}

}  // namespace app::local_store
