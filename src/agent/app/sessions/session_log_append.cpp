// The session store's appends: a batch of events made into log lines and handed to the folder's
// appends, which write it or hold it.
#include "agent/app/sessions/session_store.hpp"

namespace agent::app {

// An empty batch succeeds before the id is checked, so even an illegal id passes with no events.
AppResult<AppendOutcome> FileSessionStore::append_batch(std::string_view id,
                                                        const std::vector<SessionEvent>& events,
                                                        SessionAppends::OnFailure on_failure) {
  if (events.empty()) return AppendOutcome{};
  if (auto checked = check_session_id(id); !checked) return std::unexpected(checked.error());
  // Events with seq 7, 8 and 9 give three lines, seqs {7, 8, 9}, count 3, first 7 and last 9.
  EventBatch batch;
  for (const auto& event : events) {
    batch.lines += write_session_event(event);
    batch.lines += '\n';
    batch.seqs.push_back(event.seq);
  }
  batch.count = events.size();
  // First and last are taken by position, not as minimum and maximum, so the events must come in
  // ascending order; the early return keeps front() and back() valid.
  batch.first_seq = events.front().seq;
  batch.last_seq = events.back().seq;
  return appends_->append(id, std::move(batch), on_failure);
}

AppResult<void> FileSessionStore::append_events(std::string_view id,
                                                const std::vector<SessionEvent>& events) {
  auto appended = append_batch(id, events, SessionAppends::OnFailure::Fail);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return {};
}

AppResult<AppendOutcome> FileSessionStore::append_or_hold(std::string_view id,
                                                          const std::vector<SessionEvent>& events) {
  AppResult<AppendOutcome> appended = append_batch(id, events, SessionAppends::OnFailure::Hold);
  if (appended && appended->held) {
    // The callback is copied under the lock but called after it is released, so it may itself call
    // set_on_held without deadlocking.
    std::function<void()> on_held;
    {
      std::lock_guard hold(on_held_lock_);
      on_held = on_held_;
    }
    if (on_held) on_held();
  }
  return appended;
}

// The fallback for a store that holds nothing: a failed append comes back as the error and is not
// kept for later.
AppResult<AppendOutcome> SessionStore::append_or_hold(std::string_view id,
                                                      const std::vector<SessionEvent>& events) {
  if (auto appended = append_events(id, events); !appended)
    return std::unexpected(std::move(appended.error()));
  return AppendOutcome{};
}

AppResult<AppendOutcome> SessionStore::save_meta_or_hold(const SessionMeta& meta) {
  if (auto saved = save_meta(meta); !saved) return std::unexpected(std::move(saved.error()));
  return AppendOutcome{};
}

std::vector<HeldReport> FileSessionStore::flush_held() { return appends_->flush_all(); }

std::size_t FileSessionStore::held_bytes() { return appends_->held_bytes(); }

void FileSessionStore::set_on_held(std::function<void()> on_held) {
  // Guards against the copy made in append_or_hold and save_meta_or_hold. A call that has already
  // copied the old callback may still run it after this returns.
  std::lock_guard hold(on_held_lock_);
  on_held_ = std::move(on_held);
}
}  // namespace agent::app
