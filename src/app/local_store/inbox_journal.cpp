#include "app/local_store/inbox_journal.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "app/local_store/store_keys.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"

namespace app::local_store {

namespace inbox_journal_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::local_store"};

// Rows get the next number above the highest (no AUTOINCREMENT): held events and kept sends stay
// in their order, and no commit writes the sequence table's page. Files made before keep theirs.
constexpr const char* kJournalSchema =
    "CREATE TABLE IF NOT EXISTS held (n INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,"
    " event TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sent (n INTEGER PRIMARY KEY, local_id TEXT NOT NULL UNIQUE,"
    " gram_id INTEGER NOT NULL);"
    // Added later: a file made before gets it at its next open.
    "CREATE TABLE IF NOT EXISTS owed (n INTEGER PRIMARY KEY, sender TEXT NOT NULL,"
    " gram_id INTEGER NOT NULL, UNIQUE (sender, gram_id));";

// Small pages for a small file: every commit writes whole pages to the write-ahead log, and a
// held event touches a few (its row, the id index). Only a new file takes it. The log is
// checkpointed every 64 pages and cut back to 64 KiB after each checkpoint.
constexpr const char* kNewFilePageSize = "PRAGMA page_size=1024;";
constexpr const char* kLogBounds = "PRAGMA journal_size_limit=65536; PRAGMA wal_autocheckpoint=64;";

// A row count for LIMIT: SQLite's integers are signed.
std::int64_t row_limit(std::size_t most) {
  constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(most, kMost));
}

// Whether `size` more bytes keep `taken` within `bytes`.
bool fits(std::size_t taken, std::size_t size, std::size_t bytes) {
  return size <= bytes && taken <= bytes - size;
}

// Gram ids are unsigned 64-bit; SQLite keeps signed ones, so the bits travel unchanged.
std::int64_t stored_id(std::uint64_t id) { return static_cast<std::int64_t>(id); }
std::uint64_t read_id(std::int64_t stored) { return static_cast<std::uint64_t>(stored); }

// Opens and sets up the file; a damaged file fails as ErrorKind::Parse.
base::Result<Database> open_file(const std::filesystem::path& file) {
  auto db = Database::open(file, kStoreBusyTimeoutMs);
  if (!db) return db;
  if (auto ok = db->exec(kNewFilePageSize); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = db->setup_wal(kJournalSchema, kStoreBusyTimeoutMs); !ok)
    return std::unexpected(std::move(ok.error()));
  // A commit is on the disk when it answers: the write-ahead log is synced at every commit.
  if (auto ok = db->exec("PRAGMA synchronous=FULL;"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = db->exec(kLogBounds); !ok) return std::unexpected(std::move(ok.error()));
  // Damage inside the file shows only when its pages are read: look at all of them once.
  auto check = db->prepare("PRAGMA quick_check");
  if (!check) return std::unexpected(std::move(check.error()));
  auto row = check->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || check->column_text(0) != "ok")
    return base::fail("the inbox journal is damaged", base::ErrorKind::Parse);
  return db;
}

// Moves the file and its companions to "<name>.damaged-<unix ms>..." beside it.
base::Result<std::filesystem::path> set_aside(const std::filesystem::path& file) {
  std::filesystem::path aside = file;
  aside += ".damaged-" + std::to_string(base::now_unix_millis());
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) return base::fail(base::os_error(ec));
  for (const char* companion : {"-wal", "-shm"}) {
    std::filesystem::path from = file, to = aside;
    from += companion;
    to += companion;
    std::error_code ignored;
    if (std::filesystem::exists(from, ignored)) std::filesystem::rename(from, to, ignored);
  }
  return aside;
}

}  // namespace inbox_journal_detail

base::Result<InboxJournal> InboxJournal::open(const std::filesystem::path& data_dir, std::string_view owner) {
  namespace d = inbox_journal_detail;
  if (!is_hex64(owner)) return base::fail(kBadUser, base::ErrorKind::InvalidInput);
  const std::filesystem::path file = data_dir / "inbox" / (ascii_lower(owner) + ".db");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return base::fail(base::os_error(ec));
  auto db = d::open_file(file);
  if (!db && db.error().kind == base::ErrorKind::Parse) {
    // Left as it is, the identity would go without a journal for good.
    auto aside = d::set_aside(file);
    if (!aside) return std::unexpected(std::move(aside.error()));
    d::kLog.warn("the inbox journal was damaged: it is set aside and a fresh one is started",
                 {{"file", file.string()}, {"aside", aside->string()}, {"error", db.error().text()}});
    db = d::open_file(file);
  }
  if (!db) return std::unexpected(std::move(db.error()));
  return InboxJournal(std::move(*db));
}

base::Status InboxJournal::hold(std::string_view id, std::string_view event,
                                const std::optional<Owed>& receipt) {
  ++writes_;
  if (!receipt) {
    auto insert = db_.prepare("INSERT OR IGNORE INTO held(id, event) VALUES (?1, ?2)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    return insert->bind(1, id).bind(2, event).run();
  }
  auto tx = Transaction::begin_write(db_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto insert = db_.prepare("INSERT OR IGNORE INTO held(id, event) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  if (auto done = insert->bind(1, id).bind(2, event).run(); !done) return done;
  auto owe = db_.prepare("INSERT OR IGNORE INTO owed(sender, gram_id) VALUES (?1, ?2)");
  if (!owe) return std::unexpected(std::move(owe.error()));
  const std::string sender = base::hex_encode(base::as_bytes(receipt->sender));
  if (auto done = owe->bind(1, sender).bind(2, inbox_journal_detail::stored_id(receipt->gram_id)).run();
      !done)
    return done;
  return tx->commit();
}

base::Status InboxJournal::owe(const std::vector<Owed>& receipts, std::size_t kept) {
  ++writes_;
  if (receipts.empty()) return {};
  auto tx = Transaction::begin_write(db_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto owe = db_.prepare("INSERT OR IGNORE INTO owed(sender, gram_id) VALUES (?1, ?2)");
  if (!owe) return std::unexpected(std::move(owe.error()));
  for (const auto& r : receipts) {
    const std::string sender = base::hex_encode(base::as_bytes(r.sender));
    if (auto done = owe->bind(1, sender).bind(2, inbox_journal_detail::stored_id(r.gram_id)).run(); !done)
      return done;
    owe->reset();
  }
  auto trim = db_.prepare("DELETE FROM owed WHERE n <= (SELECT MAX(n) FROM owed) - ?1");
  if (!trim) return std::unexpected(std::move(trim.error()));
  if (auto done = trim->bind(1, static_cast<std::int64_t>(kept)).run(); !done) return done;
  return tx->commit();
}

base::Status InboxJournal::paid(const Owed& receipt) {
  ++writes_;
  // Not synced, as forget is: lost to a crash of the machine, the receipt only goes again.
  if (auto ok = db_.exec("PRAGMA synchronous=NORMAL;"); !ok) return ok;
  auto remove = db_.prepare("DELETE FROM owed WHERE sender=?1 AND gram_id=?2");
  const std::string sender = base::hex_encode(base::as_bytes(receipt.sender));
  base::Status done =
      remove ? remove->bind(1, sender).bind(2, inbox_journal_detail::stored_id(receipt.gram_id)).run()
             : base::Status(std::unexpected(std::move(remove.error())));
  if (auto ok = db_.exec("PRAGMA synchronous=FULL;"); !ok && done) return ok;
  return done;
}

base::Result<std::vector<InboxJournal::Owed>> InboxJournal::owed(std::size_t most) {
  auto select = db_.prepare("SELECT sender, gram_id FROM owed ORDER BY n DESC LIMIT ?1");
  if (!select) return std::unexpected(std::move(select.error()));
  select->bind(1, inbox_journal_detail::row_limit(most));
  std::vector<Owed> out;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto sender = base::hex_decode(select->column_text(0));
    // A row this journal did not write: no sender to send it to.
    if (!sender) continue;
    out.push_back(Owed{std::string(sender->begin(), sender->end()),
                       inbox_journal_detail::read_id(select->column_int64(1))});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

base::Status InboxJournal::forget(std::string_view id) {
  ++writes_;
  // Not synced: lost to a crash of the machine, it only hands the event again. (The next synced
  // commit takes it to the disk as well.)
  if (auto ok = db_.exec("PRAGMA synchronous=NORMAL;"); !ok) return ok;
  auto remove = db_.prepare("DELETE FROM held WHERE id=?1");
  base::Status done =
      remove ? remove->bind(1, id).run() : base::Status(std::unexpected(std::move(remove.error())));
  if (auto ok = db_.exec("PRAGMA synchronous=FULL;"); !ok && done) return ok;
  return done;
}

base::Status InboxJournal::give_back() {
  // Nothing held: the log's pages go back into the file and the log to nothing. A reader of
  // another connection may keep it from finishing; the next rest tries again.
  bool empty = false;
  {
    // Finished before the checkpoint: a statement still open holds a read that keeps the log.
    auto any = db_.prepare("SELECT EXISTS (SELECT 1 FROM held)");
    if (!any) return std::unexpected(std::move(any.error()));
    auto row = any->step();
    if (!row) return std::unexpected(std::move(row.error()));
    empty = *row && any->column_int64(0) == 0;
  }
  if (!empty) return {};
  return db_.exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

base::Result<std::vector<InboxJournal::Held>> InboxJournal::held(std::size_t most, std::size_t bytes) {
  auto select = db_.prepare("SELECT id, event FROM held ORDER BY n DESC LIMIT ?1");
  if (!select) return std::unexpected(std::move(select.error()));
  select->bind(1, inbox_journal_detail::row_limit(most));
  std::vector<Held> out;
  std::size_t taken = 0;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const std::string_view event = select->column_text(1);
    if (!out.empty() && !inbox_journal_detail::fits(taken, event.size(), bytes)) break;
    taken += event.size();
    out.push_back(Held{std::string(select->column_text(0)), std::string(event)});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

base::Status InboxJournal::keep_sent(std::string_view local_id, std::uint64_t gram_id, std::size_t kept) {
  ++writes_;
  if (gram_id > kMaxKeptGramId)
    return base::fail("gram id beyond what the page holds: " + std::to_string(gram_id),
                      base::ErrorKind::InvalidInput);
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
  auto select = db_.prepare("SELECT gram_id FROM sent WHERE local_id=?1 AND gram_id BETWEEN 0 AND ?2");
  if (!select) return std::unexpected(std::move(select.error()));
  auto row = select->bind(1, local_id).bind(2, inbox_journal_detail::stored_id(kMaxKeptGramId)).step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{inbox_journal_detail::read_id(select->column_int64(0))};
}

base::Result<std::uint64_t> InboxJournal::highest_sent() {
  // An id beyond the bound (a damaged or foreign file) would carry the next gram id past what the
  // page holds, or wrap it to 0: it is passed over.
  auto select = db_.prepare("SELECT COALESCE(MAX(gram_id), 0) FROM sent WHERE gram_id BETWEEN 0 AND ?1");
  if (!select) return std::unexpected(std::move(select.error()));
  auto row = select->bind(1, inbox_journal_detail::stored_id(kMaxKeptGramId)).step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? inbox_journal_detail::read_id(select->column_int64(0)) : 0;
}

}  // namespace app::local_store
