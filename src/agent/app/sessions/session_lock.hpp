// What keeps the writers of one session apart and a deleted session deleted: one asynchronous lock
// per session id, and the two persistence operations that write nothing for a session marked in
// the pending-deletion set.
//
// Lock order: a session's asynchronous lock is the outer lock and may be held across waits; the
// ordinary locks ("session locks lock", "pending deleted lock") are inner locks, each held for one
// map or set access only. A task holding an ordinary lock never waits for a session lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/sessions/event_bus.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "base/async_mutex.hpp"

namespace agent::app {

// The sessions' asynchronous locks. An entry is made on first use and never removed, so every
// holder of a handle locks the same object for the life of the application.
class SessionLocks {
 public:
  std::shared_ptr<base::AsyncMutex> session_lock(std::string_view id);

 private:
  std::mutex locks_lock_;  // "session locks lock": guards locks_
  std::map<std::string, std::shared_ptr<base::AsyncMutex>, std::less<>> locks_;
};

// Appends the events (already numbered) to the stored session and adds their number to its
// metadata. Nothing happens for an empty list or for a session marked for deletion (success).
AppResult<void> persist_session_events(SessionStore& store, PendingDeleted& pending_deleted,
                                       std::string_view id, const std::vector<SessionEvent>& events,
                                       base::SystemTime now);

// How a metadata update goes to the disk: saved, or failing; or, when the disk does not take it
// now, held in memory and written once it can be (as a turn's events are held).
enum class MetaWrite : bool { Save, SaveOrHold };

// Adds `count` events already written (or held) to the session's `event_count` and sets
// `updated_at` to `now`. Nothing happens for a count of 0, a session marked for deletion, a failed
// listing or a session without metadata (all success); a session listed without it, its file
// damaged, is given it again. A failed save is the error.
AppResult<void> touch_session_meta(SessionStore& store, PendingDeleted& pending_deleted, std::string_view id,
                                   std::uint64_t count, base::SystemTime now,
                                   MetaWrite write = MetaWrite::Save);

}  // namespace agent::app
