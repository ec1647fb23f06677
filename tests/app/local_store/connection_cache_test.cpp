/*
 * Tests the cache that lends out database connections and takes them back when a lease ends.
 * Counting openers show whether a lease opened a new connection or reused an idle one, and
 * idle_count shows what was kept. The tests cover reuse, the bound on idle connections, failures,
 * replaced files, closing, fork and many threads at once. A temporary lease inside an assertion
 * goes back at the end of that statement, so such a line is a complete borrow and return.
 */
#include "app/local_store/connection_cache.hpp"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/local_store/chat_store.hpp"
#include "app/local_store/temp_dir.hpp"

namespace app::local_store {
namespace {

// The opener is a plain function with no state of its own, so its count lives here. SetUp resets
// it, because all tests in the process share it.
std::atomic<int> connection_cache_test_opens{0};

base::Result<Database> counting_open(const std::filesystem::path& file) {
  // Counts attempts, so an open that fails is included.
  ++connection_cache_test_opens;
  auto db = Database::open(file, kStoreBusyTimeoutMs);
  if (!db) return db;
  if (auto ok = db->exec("PRAGMA journal_mode=WAL;CREATE TABLE IF NOT EXISTS t (v INTEGER)"); !ok)
    return std::unexpected(ok.error());
  return db;
}

std::int64_t row_count(Database& db) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM t");
  // -1 cannot be mistaken for a real row count.
  if (!stmt || !*stmt->step()) return -1;
  return stmt->column_int64(0);
}

class ConnectionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { connection_cache_test_opens = 0; }
  std::filesystem::path file(const std::string& name) const { return tmp_.path() / name; }

  local_store_test::TempDir tmp_;
};

TEST_F(ConnectionCacheTest, GivenBackConnectionIsReusedAndNeverShared) {
  ConnectionCache cache(4);
  sqlite3* first = nullptr;
  {
    auto lease = cache.lease(file("a.db"), &counting_open);
    ASSERT_TRUE(lease) << lease.error().message;
    first = (*lease)->handle();
    // A second lease while the first is out gets its own connection.
    auto other = cache.lease(file("a.db"), &counting_open);
    ASSERT_TRUE(other);
    EXPECT_NE((*other)->handle(), first);
  }
  // Both leases ended with the block, and the cache keeps both connections, even though they
  // belong to the same file.
  EXPECT_EQ(cache.idle_count(), 2u);
  auto again = cache.lease(file("a.db"), &counting_open);
  ASSERT_TRUE(again);
  EXPECT_EQ(connection_cache_test_opens, 2);
  // Locals are destroyed in reverse order, so the first connection went back last and is the one
  // handed out next.
  EXPECT_EQ((*again)->handle(), first);  // the most recently given back
  EXPECT_EQ(cache.idle_count(), 1u);
}

TEST_F(ConnectionCacheTest, IdleConnectionsAreBoundedLeastRecentlyUsedFirst) {
  ConnectionCache cache(2);
  // Each lease ends before the next begins. When c.db comes back the two places are taken, so
  // a.db, idle the longest, is closed.
  for (const char* name : {"a.db", "b.db", "c.db"}) ASSERT_TRUE(cache.lease(file(name), &counting_open));
  EXPECT_EQ(cache.idle_count(), 2u);
  EXPECT_EQ(connection_cache_test_opens, 3);
  ASSERT_TRUE(cache.lease(file("c.db"), &counting_open));
  ASSERT_TRUE(cache.lease(file("b.db"), &counting_open));
  EXPECT_EQ(connection_cache_test_opens, 3);
  ASSERT_TRUE(cache.lease(file("a.db"), &counting_open));  // closed as the oldest
  EXPECT_EQ(connection_cache_test_opens, 4);
}

TEST_F(ConnectionCacheTest, FailuresAndOpenTransactionsAreNotKept) {
  struct Case {
    const char* name;
    base::ErrorKind failure;  // Other: the body succeeds
    bool leave_transaction_open;
    bool kept;
  };
  // A refused argument says nothing bad about the connection, so it is kept; a storage failure
  // does. A transaction left open rules a connection out even though the body succeeded.
  const Case cases[] = {
      {"success", base::ErrorKind::Other, false, true},
      {"storage failure", base::ErrorKind::Io, false, false},
      {"refused argument", base::ErrorKind::InvalidInput, false, true},
      {"open transaction", base::ErrorKind::Other, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each row, so idle_count speaks for that row alone; the database file is
    // shared by all of them.
    ConnectionCache cache(4);
    auto status = with_lease(cache.lease(file("a.db"), &counting_open), [&](Database& db) -> base::Status {
      if (c.leave_transaction_open) return db.exec("BEGIN; INSERT INTO t VALUES (1)");
      if (c.failure != base::ErrorKind::Other) return base::fail("failed", c.failure);
      return {};
    });
    EXPECT_EQ(cache.idle_count(), c.kept ? 1u : 0u);
  }
  // The abandoned transaction was rolled back with its connection.
  auto db = counting_open(file("a.db"));
  ASSERT_TRUE(db);
  // Only the last row inserted anything, and its transaction was never committed.
  EXPECT_EQ(row_count(*db), 0);
}

// The failure the shared opener meets in the next case, and the openers it gives.
base::ErrorKind connection_cache_test_refusal = base::ErrorKind::Other;
std::atomic<int> connection_cache_test_alone_opens{0};

// Fails without touching the file, with the kind of error the running case has set.
base::Result<Database> refusing_open(const std::filesystem::path&) {
  const bool full = connection_cache_test_refusal == base::ErrorKind::DiskFull;
  return base::fail(full ? "磁盘空间已满" : "disk I/O error", connection_cache_test_refusal);
}

base::Result<Database> alone_open(const std::filesystem::path& file) {
  ++connection_cache_test_alone_opens;
  // Goes through counting_open as well, so a fallback connection raises both counters.
  return counting_open(file);
}

// Only a full disk makes the lease open a connection of its own, which is never kept; any other
// failure of the shared opener is the lease's.
TEST_F(ConnectionCacheTest, OnlyAFullDiskFallsBackToAConnectionOfItsOwn) {
  const struct {
    base::ErrorKind refusal;
    bool falls_back;
  } cases[] = {
      {base::ErrorKind::DiskFull, true},
      {base::ErrorKind::Io, false},
      {base::ErrorKind::Parse, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.refusal));
    connection_cache_test_refusal = c.refusal;
    connection_cache_test_alone_opens = 0;
    ConnectionCache cache(4);
    {
      // The third argument is the opener to fall back on; it must run once for a full disk and not
      // at all otherwise.
      auto lease = cache.lease(file("a.db"), &refusing_open, &alone_open);
      EXPECT_EQ(connection_cache_test_alone_opens, c.falls_back ? 1 : 0);
      ASSERT_EQ(lease.has_value(), c.falls_back);
      if (!lease) {
        // The error must keep its own kind, so a caller can still tell an I/O failure from a parse
        // failure.
        EXPECT_EQ(lease.error().kind, c.refusal);
      }
    }
    EXPECT_EQ(cache.idle_count(), 0u) << "a connection of its own is closed with its lease";
  }
}

// A cached connection must never write into a file that was removed or replaced meanwhile.
TEST_F(ConnectionCacheTest, ReplacedFileGetsANewConnection) {
  ConnectionCache cache(4);
  ASSERT_TRUE(with_lease(cache.lease(file("a.db"), &counting_open),
                         [](Database& db) { return db.exec("INSERT INTO t VALUES (1)"); }));
  // The idle connection still has the removed files open. Writing through it would succeed, yet
  // the row would be gone for whoever opens the path afterwards.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file(std::string("a.db") + suffix));
  ASSERT_TRUE(with_lease(cache.lease(file("a.db"), &counting_open),
                         [](Database& db) { return db.exec("INSERT INTO t VALUES (2)"); }));
  // Checked before the next line, which calls counting_open directly and raises the count to 3.
  EXPECT_EQ(connection_cache_test_opens, 2);
  auto db = counting_open(file("a.db"));
  ASSERT_TRUE(db);
  // Only the second row is there: the new file started out empty.
  EXPECT_EQ(row_count(*db), 1);
}

TEST_F(ConnectionCacheTest, CloseAllClosesIdleAndLaterReturns) {
  ConnectionCache cache(4);
  // This lease stays out during close_all; the one for b.db is already idle by then.
  auto out = cache.lease(file("a.db"), &counting_open);
  ASSERT_TRUE(out);
  ASSERT_TRUE(cache.lease(file("b.db"), &counting_open));
  EXPECT_EQ(cache.idle_count(), 1u);
  cache.close_all();
  EXPECT_EQ(cache.idle_count(), 0u);
  { auto gone = std::move(*out); }
  // A connection that comes back after close_all is closed, not put among the idle ones.
  EXPECT_EQ(cache.idle_count(), 0u);
}

// A child made by fork() opens its own connection and leaves the parent's alone: closing the
// inherited one would checkpoint and delete the write-ahead log under the parent.
TEST_F(ConnectionCacheTest, ForkedChildNeverUsesInheritedConnections) {
  ConnectionCache cache(4);
  sqlite3* parent_handle = nullptr;
  {
    // The block ends the lease before the fork, so the child inherits a cache that holds an idle
    // connection.
    auto lease = cache.lease(file("a.db"), &counting_open);
    ASSERT_TRUE(lease);
    parent_handle = (*lease)->handle();
    ASSERT_TRUE((*lease)->exec("INSERT INTO t VALUES (1)"));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit code carries the result to the parent: 1 means no lease or the inherited handle, 2
    // means a failed insert.
    int code = 0;
    {
      auto lease = cache.lease(file("a.db"), &counting_open);
      if (!lease || (*lease)->handle() == parent_handle) code = 1;
      if (code == 0 && !(*lease)->exec("INSERT INTO t VALUES (2)")) code = 2;
    }
    // In the child this must close only what the child opened. The parent's use of its own
    // connection below would show otherwise.
    cache.close_all();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto lease = cache.lease(file("a.db"), &counting_open);
  ASSERT_TRUE(lease);
  // The parent's idle connection is still valid and is reused. Through it both rows are visible,
  // its own and the child's.
  EXPECT_EQ((*lease)->handle(), parent_handle);
  EXPECT_EQ(row_count(**lease), 2);
  auto check = (*lease)->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->column_text(0), "ok");
}

// Chat commands in many threads at once share the process-wide cache; an append that meets
// another writer waits for the write lock instead of failing as busy.
TEST_F(ConnectionCacheTest, ConcurrentChatCommandsLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::mutex failures_lock;
  std::vector<std::string> failures;
  // Threads collect their errors under the lock, and the test looks at them after the join. An
  // append that answers false is no error here, so lost messages show only in the final count.
  const auto record = [&](const auto& outcome) {
    if (outcome) return;
    std::lock_guard lock(failures_lock);
    failures.push_back(outcome.error().message);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest may be taken by
    // reference, since all threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread and round make each id unique, so no append is a duplicate and the total must be
        // 6 * 40 = 240.
        const std::string msg = R"({"id":")" + std::to_string(t) + "-" + std::to_string(i) + R"("})";
        record(chat_append(tmp_.path(), "ab", "cd", msg));
        record(chat_tail(tmp_.path(), "ab", "cd", 5));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  auto open = nlohmann::json::parse(*chat_open(tmp_.path(), "ab"));
  EXPECT_EQ(open["convos"]["cd"]["count"], kThreads * kEach);
}

}  // namespace
}  // namespace app::local_store
