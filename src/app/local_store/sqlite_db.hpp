// A thin RAII layer over SQLite: a connection, prepared statements and a transaction guard.
//
// Every call blocks on the disk and on other connections' locks (up to the busy time-out).
// Callers run it on the blocking workers, never on a runtime thread or the main thread.
// Failures carry SQLite's own message text, which the local stores pass on unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace app::local_store {

// How long a statement of the local stores waits for another connection's lock before it fails
// as busy.
inline constexpr int kStoreBusyTimeoutMs = 5000;

class Statement;

class Database {
 public:
  // Opens (creating when missing) the file for reading and writing; a statement that finds the
  // database locked by another connection retries for up to `busy_timeout_ms`.
  static base::Result<Database> open(const std::filesystem::path& file, int busy_timeout_ms);

  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of statements that return no rows.
  base::Status exec(std::string_view sql);

  // Puts the file in write-ahead-log mode with synchronous=NORMAL and runs `schema` (statements
  // that create what is missing) in one write transaction. Safe when several connections set up
  // the same new file at once: switching the journal mode is retried while another connection
  // holds the file, and the schema waits for the write lock instead of failing as busy.
  base::Status setup_wal(std::string_view schema, int busy_timeout_ms);
  base::Result<Statement> prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Registers a deterministic SQL function of `arg_count` arguments.
  using ScalarFunction = void (*)(sqlite3_context*, int, sqlite3_value**);
  base::Status define_function(const char* name, int arg_count, ScalarFunction fn);

  sqlite3* handle() const { return db_; }

  // Forgets the connection without closing it. Only for a process that inherited the connection
  // across fork(): closing it there could checkpoint or remove the parent's write-ahead log.
  void abandon() { db_ = nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  base::Error last_error() const;

  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2 ...). Texts are copied.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_null(int index);

  // One step: true while a row is available, false when done.
  base::Result<bool> step();
  // Steps to the end of a statement that returns no rows.
  base::Status run();
  // Back to the start, keeping the bindings.
  void reset();

  std::int64_t column_int64(int index) const;
  // The column as text; valid until the next step, reset or destruction.
  std::string_view column_text(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_rc_ = 0;  // the first failed bind, reported by the next step
};

// "BEGIN DEFERRED" on construction through begin(); "ROLLBACK" on destruction unless committed.
class Transaction {
 public:
  static base::Result<Transaction> begin(Database& db);
  // "BEGIN IMMEDIATE": takes the write lock at once, waiting for it up to the busy time-out. For a
  // transaction that reads before it writes: a deferred one would fail as busy at its first write,
  // without waiting, whenever another connection wrote since its read.
  static base::Result<Transaction> begin_write(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT"; on failure the transaction is rolled back when still open.
  base::Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  void rollback();

  Database* db_ = nullptr;
};

}  // namespace app::local_store
