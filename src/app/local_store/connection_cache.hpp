// Open SQLite connections kept between the store's commands, one or more per database file.
//
// Opening a connection and running its schema batch costs far more than the statements of a
// page read, so a command leases a connection, works on it alone and gives it back. A leased
// connection is never used by another thread. The cache keeps at most a fixed number of idle
// connections and closes the least recently used beyond it; a connection that saw a storage
// failure is closed instead of kept. A cached connection whose file was removed or replaced is
// dropped at its next lease, so nothing is ever written to a file that is no longer there. A
// process started with fork() never uses or closes the connections it inherited.
//
// Blocking (opening runs the schema batch): call on the blocking workers only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <utility>

#include "app/local_store/sqlite_db.hpp"
#include "base/result.hpp"

namespace app::local_store {

inline constexpr std::size_t kMaxIdleConnections = 8;

class ConnectionCache;

// Which file a connection was opened on: the file system's device and inode numbers.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Exclusive use of one open connection until destruction, when it goes back to its cache.
class DatabaseLease {
 public:
  DatabaseLease(DatabaseLease&& other) noexcept;
  DatabaseLease& operator=(DatabaseLease&&) = delete;
  DatabaseLease(const DatabaseLease&) = delete;
  DatabaseLease& operator=(const DatabaseLease&) = delete;
  ~DatabaseLease();

  Database& operator*() { return db_; }
  Database* operator->() { return &db_; }

  // The connection is closed at the end of the lease instead of going back to the cache.
  void discard() { discard_ = true; }

 private:
  friend class ConnectionCache;
  DatabaseLease(ConnectionCache* cache, std::filesystem::path file, FileIdentity identity, Database db)
      : cache_(cache), file_(std::move(file)), identity_(identity), db_(std::move(db)) {}

  ConnectionCache* cache_ = nullptr;
  std::filesystem::path file_;
  FileIdentity identity_;
  Database db_;
  bool discard_ = false;
};

class ConnectionCache {
 public:
  // Opens a connection on `file`, creating what is missing and running the schema batch.
  using Opener = base::Result<Database> (*)(const std::filesystem::path& file);

  explicit ConnectionCache(std::size_t max_idle = kMaxIdleConnections);
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // An idle connection on `file` when one is kept and the file is still the one it was opened
  // on; else a new one from `open`. When `open` fails because the disk is full, `alone` (when
  // given) opens one for this lease alone: it is closed when the lease ends, never kept.
  base::Result<DatabaseLease> lease(const std::filesystem::path& file, Opener open, Opener alone = nullptr);

  // Closes every idle connection; leases given back later close theirs. For shut-down.
  void close_all();

  std::size_t idle_count() const;

 private:
  friend class DatabaseLease;
  struct Idle {
    std::filesystem::path file;
    FileIdentity identity;
    Database db;
  };

  void give_back(std::filesystem::path file, FileIdentity identity, Database db);
  // Called with the lock held: after fork() the inherited connections are forgotten.
  void forget_inherited_locked();

  const std::size_t max_idle_;
  mutable std::mutex idle_lock_;  // guards idle_, owner_pid_ and closed_
  std::list<Idle> idle_;          // most recently given back first
  pid_t owner_pid_;
  bool closed_ = false;
};

// The process-wide cache of the local stores. Never destroyed, so a lease that ends late is safe;
// its idle connections are closed at exit or by close_store_connections().
ConnectionCache& store_connections();

// Closes the idle connections of the local stores (the application's shut-down calls it).
void close_store_connections();

// Runs `body` on the leased connection and answers its result. A failure of the storage (any
// error that is not a refused argument) closes the connection instead of keeping it.
template <class Body>
auto with_lease(base::Result<DatabaseLease> lease, Body&& body) -> decltype(body(std::declval<Database&>())) {
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto result = body(**lease);
  if (!result && result.error().kind != base::ErrorKind::InvalidInput) lease->discard();
  return result;
}

}  // namespace app::local_store
