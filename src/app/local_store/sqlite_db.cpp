/*
 * Wraps SQLite's C handles in move-only owners and turns its result codes into base::Error values.
 * A Database hands out Statements, which are bound, stepped and read; a failed bind is held back
 * until the next step, so binds can be chained without checks. A Transaction borrows its Database
 * by pointer, so that Database must stay in place until the guard is done. Errors are built before
 * the next call on the connection, which may replace SQLite's error state.
 */
#include "app/local_store/sqlite_db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/os_error.hpp"

namespace app::local_store {

namespace sqlite_db_detail {

// SQLite's own text, except where the user is to act: a full disk reads as what to do about it,
// and is a DiskFull failure, which its owner may fall back on. A damaged file is a Parse failure,
// so that its owner can tell it from a disk that refuses.
base::Error error_with(sqlite3* db, int rc, const char* message) {
  // The low byte is the primary code: an extended code such as 778 (SQLITE_IOERR_WRITE) becomes 10
  // (SQLITE_IOERR).
  const int code = rc & 0xff;
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && db && base::is_disk_full(sqlite3_system_errno(db))))
    return base::Error(base::ErrorKind::DiskFull, std::string(base::kDiskFullText));
  const base::ErrorKind kind =
      code == SQLITE_CORRUPT || code == SQLITE_NOTADB ? base::ErrorKind::Parse : base::ErrorKind::Io;
  return base::Error(kind, message ? message : sqlite3_errstr(rc));
}

base::Error error_of(sqlite3* db) {
  if (!db) return base::Error(base::ErrorKind::Io, "out of memory");
  return error_with(db, sqlite3_errcode(db), sqlite3_errmsg(db));
}

base::Error error_of_code(int rc) { return error_with(nullptr, rc, nullptr); }

}  // namespace sqlite_db_detail

base::Result<Database> Database::open(const std::filesystem::path& file, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's per-connection locking, so a Database and its Statements must not
  // be used by two threads at once.
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open usually still yields a handle, which holds the error and has to be closed, so
  // the error is read first. db is null only when SQLite could not allocate it.
  if (rc != SQLITE_OK) {
    base::Error error = db ? sqlite_db_detail::error_of(db) : sqlite_db_detail::error_of_code(rc);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  // Keeps sqlite3_errcode to primary codes, which lets setup_wal compare with SQLITE_BUSY
  // directly.
  sqlite3_extended_result_codes(db, 0);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  // close_v2 keeps the connection alive until its last statement is finalised, so a Statement
  // destroyed after its Database still finalises a valid handle.
  if (db_) sqlite3_close_v2(db_);
}

base::Error Database::last_error() const { return sqlite_db_detail::error_of(db_); }

base::Status Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    base::Error error = sqlite_db_detail::error_with(db_, rc, message);
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

base::Status Database::setup_wal(std::string_view schema, int busy_timeout_ms) {
  // SQLite answers a journal-mode switch that meets another connection with "busy" at once,
  // without its busy handler: retry here until the same patience runs out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    auto switched = exec("PRAGMA journal_mode=WAL");
    if (switched) break;
    const int code = sqlite3_errcode(db_);
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return switched;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Set outside the transaction, where SQLite allows the change. WAL mode is remembered by the
  // file, but this setting holds for the current connection only.
  if (auto ok = exec("PRAGMA synchronous=NORMAL"); !ok) return ok;
  // Taking the write lock first lets the busy handler wait for other writers; a deferred
  // transaction that upgrades from a read would fail at once instead.
  if (auto ok = exec("BEGIN IMMEDIATE"); !ok) return ok;
  if (auto ok = exec(schema); !ok) {
    (void)exec("ROLLBACK");
    // Still the schema's own error: it was captured before ROLLBACK ran.
    return ok;
  }
  return exec("COMMIT");
}

base::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  return Statement(db_, stmt);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// The flags promise SQLite that fn gives equal results for equal arguments and has no side
// effects. The registration belongs to this connection alone.
base::Status Database::define_function(const char* name, int arg_count, ScalarFunction fn) {
  const int rc =
      sqlite3_create_function_v2(db_, name, arg_count, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, fn, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_rc_(std::exchange(other.bind_rc_, 0)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_rc_ = std::exchange(other.bind_rc_, 0);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Keeps only the first failure of a chain. SQLite also refuses a bind on a statement that was
// stepped and not reset, and that refusal is recorded the same way.
Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

base::Result<bool> Statement::step() {
  if (bind_rc_ != 0) return std::unexpected(sqlite_db_detail::error_of_code(bind_rc_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_db_detail::error_of(db_));
}

base::Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// The result is ignored because it repeats the failure of the last step, which step already
// reported. bind_rc_ is kept, so a statement with a failed bind goes on failing.
void Statement::reset() { sqlite3_reset(stmt_); }

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string_view Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  // Asked after the text call, which may convert the value and change its byte count. NULL and
  // empty text both give an empty view; column_is_null tells them apart and has to be asked before
  // the conversion.
  const int size = sqlite3_column_bytes(stmt_, index);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

base::Result<Transaction> Transaction::begin(Database& db) {
  if (auto ok = db.exec("BEGIN DEFERRED"); !ok) return std::unexpected(std::move(ok.error()));
  return Transaction(&db);
}

base::Result<Transaction> Transaction::begin_write(Database& db) {
  if (auto ok = db.exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(std::move(ok.error()));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  if (!db_) return;
  // SQLite ends the transaction itself after some failures, such as a full disk, and a ROLLBACK
  // would then be an error. Clearing db_ makes a second call do nothing.
  if (!sqlite3_get_autocommit(db_->handle())) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

base::Status Transaction::commit() {
  if (!db_) return {};
  auto ok = db_->exec("COMMIT");
  if (!ok) {
    // A COMMIT refused as busy leaves the transaction open, so it is ended here; ok already holds
    // the reason.
    rollback();
    return ok;
  }
  db_ = nullptr;
  return {};
}

}  // namespace app::local_store
