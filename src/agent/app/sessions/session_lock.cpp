/*
 * Hands out one shared mutex per session id and keeps a session's metadata in step with its log.
 * Events are appended first, and the metadata is touched only if that succeeds, so a failed append
 * never raises the count. Neither write takes the session's lock itself.
 */
#include "agent/app/sessions/session_lock.hpp"

#include <algorithm>

#include "agent/app/sessions/session_files.hpp"

namespace agent::app {

std::shared_ptr<base::AsyncMutex> SessionLocks::session_lock(std::string_view id) {
  // Held over lookup and insertion together, so two first callers for one id get the same mutex.
  std::lock_guard hold(locks_lock_);
  auto found = locks_.find(id);
  if (found == locks_.end())
    found = locks_.emplace(std::string(id), std::make_shared<base::AsyncMutex>()).first;
  return found->second;
}

AppResult<void> persist_session_events(SessionStore& store, PendingDeleted& pending_deleted,
                                       std::string_view id, const std::vector<SessionEvent>& events,
                                       base::SystemTime now) {
  if (events.empty() || pending_deleted.contains(id)) return {};
  if (auto appended = store.append_events(id, events); !appended) return appended;
  // The deletion mark is checked again in there, since it may be set while the append runs.
  return touch_session_meta(store, pending_deleted, id, events.size(), now);
}

AppResult<void> touch_session_meta(SessionStore& store, PendingDeleted& pending_deleted, std::string_view id,
                                   std::uint64_t count, base::SystemTime now, MetaWrite write) {
  if (count == 0 || pending_deleted.contains(id)) return {};
  // The listed entry, not load_meta: a session whose directory lacks metadata (listed from its log
  // alone) is left without.
  auto listed = store.listed_meta(id);
  if (!listed || !*listed) return {};
  // Skips a folder with no metadata entry and none held in memory; a damaged file still counts as
  // an entry and goes on to be rewritten.
  if (const auto dir = store.session_path(id);
      dir && !session_store_detail::entry_exists(*dir / session_store_detail::kMetaFile) &&
      !store.meta_waits(id))
    return {};
  SessionMeta meta = std::move(**listed);
  meta.event_count += count;
  meta.updated_at = StoredTime{now};
  if (write == MetaWrite::Save) return store.save_meta(meta);
  if (AppResult<AppendOutcome> saved = store.save_meta_or_hold(meta); !saved)
    return std::unexpected(std::move(saved.error()));
  return {};
}

}  // namespace agent::app
