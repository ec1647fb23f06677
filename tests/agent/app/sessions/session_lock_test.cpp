// Session locks and the two persistence operations that leave a session marked for deletion alone.
#include <gtest/gtest.h>

#include "agent/app/sessions/session_lock.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::session_lock_test {
namespace {

namespace fs = std::filesystem;

// Checks that a session id maps to one shared lock, and that `persist_session_events` and
// `touch_session_meta` update a session's log and metadata except where they must leave it alone.
// The rig pairs a file store in a temporary directory with a set of ids marked for deletion. Times
// are fixed offsets from one base, so a changed `updated_at` identifies the call that wrote it.
base::SystemTime at(int seconds) {
  return base::SystemTime{} + std::chrono::seconds(1'700'000'000 + seconds);
}

SessionEvent note_event(std::uint64_t seq, std::string text) {
  return SessionEvent{seq, at(0), EventKind::Note{std::move(text)}};
}

class SessionLockRig {
 public:
  // Relies on `dir` being declared before `store`, so the directory exists when the store is
  // opened in it.
  SessionLockRig() : store(*store_open(dir / "data")) {}

  // Writes `count` as given, whatever the log holds.
  void save_meta(const std::string& id, std::uint64_t count) {
    SessionMeta meta;
    meta.id = id;
    meta.created_at = StoredTime{at(0)};
    meta.updated_at = StoredTime{at(0)};
    meta.event_count = count;
    ASSERT_TRUE(store->save_meta(meta));
  }
  std::optional<SessionMeta> meta(const std::string& id) { return *store->load_meta(id); }
  std::size_t logged(const std::string& id) { return store->load_session(id)->log.events.size(); }

  test_support::TempDir dir;
  std::shared_ptr<FileSessionStore> store;
  PendingDeleted pending;
};

TEST(SessionLock, OneLockPerSessionId) {
  SessionLocks locks;
  const auto first = locks.session_lock("s1");
  EXPECT_EQ(first, locks.session_lock("s1"));
  EXPECT_NE(first, locks.session_lock("s2"));
  base::AsyncLock held = first->try_lock();
  ASSERT_TRUE(held.owns_lock());
  // The lock is looked up afresh, so this fails only because both lookups share one lock.
  EXPECT_FALSE(locks.session_lock("s1")->try_lock().owns_lock());
  EXPECT_TRUE(locks.session_lock("s2")->try_lock().owns_lock());
  held.unlock();
  EXPECT_TRUE(locks.session_lock("s1")->try_lock().owns_lock());
}

TEST(SessionLock, PersistAppendsAndCountsUnlessTheSessionIsBeingDeleted) {
  SessionLockRig rig;
  // The count starts at 2 over an empty log: 5 after three appends shows that the batch size is
  // added, not the log recounted.
  rig.save_meta("s1", 2);
  const std::vector<SessionEvent> three = {note_event(3, "a"), note_event(4, "b"), note_event(5, "c")};
  ASSERT_TRUE(persist_session_events(*rig.store, rig.pending, "s1", three, at(60)));
  EXPECT_EQ(rig.logged("s1"), 3u);
  EXPECT_EQ(rig.meta("s1")->event_count, 5u);
  EXPECT_EQ(rig.meta("s1")->updated_at, StoredTime{at(60)});

  // An empty batch succeeds without touching the metadata, so the time stays at 60.
  ASSERT_TRUE(persist_session_events(*rig.store, rig.pending, "s1", {}, at(90)));
  EXPECT_EQ(rig.meta("s1")->updated_at, StoredTime{at(60)});

  // Both calls below report success yet change nothing; otherwise the log would grow to 4 and the
  // count past 5.
  rig.pending.ids.insert("s1");
  ASSERT_TRUE(persist_session_events(*rig.store, rig.pending, "s1", {note_event(6, "d")}, at(120)));
  ASSERT_TRUE(touch_session_meta(*rig.store, rig.pending, "s1", 4, at(120)));
  EXPECT_EQ(rig.logged("s1"), 3u);
  EXPECT_EQ(rig.meta("s1")->event_count, 5u);
}

TEST(SessionLock, TouchLeavesASessionWithoutMetadataWithout) {
  SessionLockRig rig;
  // Appending straight to the store creates a log without metadata.
  ASSERT_TRUE(rig.store->append_events("bare", {note_event(1, "a")}));
  ASSERT_TRUE(touch_session_meta(*rig.store, rig.pending, "bare", 1, at(5)));
  EXPECT_EQ(rig.meta("bare"), std::nullopt);
  // Missing metadata does not stop the append: the event is logged and only the metadata update is
  // skipped.
  ASSERT_TRUE(persist_session_events(*rig.store, rig.pending, "bare", {note_event(2, "b")}, at(5)));
  EXPECT_EQ(rig.logged("bare"), 2u);
  EXPECT_EQ(rig.meta("bare"), std::nullopt);
}

}  // namespace
}  // namespace agent::app::session_lock_test
