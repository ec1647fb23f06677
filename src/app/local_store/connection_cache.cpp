/*
 * Lends out open SQLite connections and keeps returned ones for reuse. A lease takes a matching
 * idle connection or opens a new one, and its destructor either closes the connection or hands it
 * back. A mutex guards the idle list, while opening and the closing of stale or surplus
 * connections happen outside it, so slow disk work does not hold up other threads.
 */
#include "app/local_store/connection_cache.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace app::local_store {

namespace connection_cache_detail {

std::optional<FileIdentity> identity_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace connection_cache_detail

// Clearing the source's cache pointer makes its destructor do nothing. That matters in lease(),
// where a moved-from lease may be destroyed with the lock held and give_back would lock it again.
DatabaseLease::DatabaseLease(DatabaseLease&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      file_(std::move(other.file_)),
      identity_(other.identity_),
      db_(std::move(other.db_)),
      discard_(other.discard_) {}

DatabaseLease::~DatabaseLease() {
  if (!cache_ || !db_.handle()) return;
  // A transaction still open means a body ended half-way; such a connection is not reused.
  if (discard_ || !sqlite3_get_autocommit(db_.handle())) return;  // db_ closes here
  cache_->give_back(std::move(file_), identity_, std::move(db_));
}

ConnectionCache::ConnectionCache(std::size_t max_idle) : max_idle_(max_idle), owner_pid_(::getpid()) {}

ConnectionCache::~ConnectionCache() { close_all(); }

void ConnectionCache::forget_inherited_locked() {
  const pid_t pid = ::getpid();
  if (pid == owner_pid_) return;
  // Must precede the clear, which destroys the Database objects: a child process must not close
  // SQLite connections its parent opened.
  for (auto& entry : idle_) entry.db.abandon();
  idle_.clear();
  owner_pid_ = pid;
}

base::Result<DatabaseLease> ConnectionCache::lease(const std::filesystem::path& file, Opener open,
                                                   Opener alone) {
  std::vector<Database> stale;  // closed after the lock is released
  {
    std::lock_guard lock(idle_lock_);
    forget_inherited_locked();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->file != file) {
        ++it;
        continue;
      }
      // A missing file gives no identity, which compares unequal to every stored one, so removal
      // and replacement are both caught here.
      if (connection_cache_detail::identity_of(file) != it->identity) {
        stale.push_back(std::move(it->db));
        it = idle_.erase(it);
        continue;
      }
      DatabaseLease lease(this, std::move(it->file), it->identity, std::move(it->db));
      idle_.erase(it);
      return lease;
    }
  }
  stale.clear();
  // Runs without the lock, so two threads may each open the same file; both connections can later
  // sit in the idle list.
  auto db = open(file);
  bool kept = true;
  if (!db && alone && db.error().kind == base::ErrorKind::DiskFull) {
    // If this fails too, db still holds the first error, and that is the one reported.
    if (auto own = alone(file)) {
      db = std::move(own);
      kept = false;
    }
  }
  if (!db) return std::unexpected(std::move(db.error()));
  // Taken after opening, since the opener may just have created the file.
  auto identity = connection_cache_detail::identity_of(file);
  if (!identity)
    return base::fail("database file vanished after opening: " + file.string(), base::ErrorKind::Io);
  DatabaseLease lease(this, file, *identity, std::move(*db));
  if (!kept) lease.discard();
  return lease;
}

void ConnectionCache::give_back(std::filesystem::path file, FileIdentity identity, Database db) {
  std::optional<Database> surplus;  // closed after the lock is released
  {
    std::lock_guard lock(idle_lock_);
    forget_inherited_locked();
    if (closed_) {
      surplus = std::move(db);
    } else {
      idle_.push_front(Idle{std::move(file), identity, std::move(db)});
      // With a limit of 8, a ninth connection pushes out the one returned longest ago; with 0, the
      // one just added.
      if (idle_.size() > max_idle_) {
        surplus = std::move(idle_.back().db);
        idle_.pop_back();
      }
    }
  }
}

void ConnectionCache::close_all() {
  std::list<Idle> closing;
  {
    std::lock_guard lock(idle_lock_);
    forget_inherited_locked();
    // Never set back, so later leases still work but their connections are closed on return.
    closed_ = true;
    closing.swap(idle_);
  }
}

std::size_t ConnectionCache::idle_count() const {
  std::lock_guard lock(idle_lock_);
  return idle_.size();
}

namespace connection_cache_detail {

ConnectionCache* global_cache() {
  static ConnectionCache* cache = [] {
    auto* c = new ConnectionCache();
    // Registered once, with the cache's creation; the cache object itself is never deleted.
    std::atexit([] { global_cache()->close_all(); });
    return c;
  }();
  return cache;
}

}  // namespace connection_cache_detail

ConnectionCache& store_connections() { return *connection_cache_detail::global_cache(); }

void close_store_connections() { store_connections().close_all(); }

}  // namespace app::local_store
