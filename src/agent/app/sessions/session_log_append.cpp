// The session store's appends: a batch of events made into log lines and handed to the folder's
// appends, which write it or hold it.
#include "agent/app/sessions/session_store.hpp"

namespace agent::app {

AppResult<AppendOutcome> FileSessionStore::append_batch(std::string_view id,
                                                        const std::vector<SessionEvent>& events,
                                                        SessionAppends::OnFailure on_failure) {
  if (events.empty()) return AppendOutcome{};
  if (auto checked = check_session_id(id); !checked) return std::unexpected(checked.error());
  EventBatch batch;
  for (const auto& event : events) {
    batch.lines += write_session_event(event);
    batch.lines += '\n';
  }
  batch.count = events.size();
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
  return append_batch(id, events, SessionAppends::OnFailure::Hold);
}

AppResult<AppendOutcome> SessionStore::append_or_hold(std::string_view id,
                                                      const std::vector<SessionEvent>& events) {
  if (auto appended = append_events(id, events); !appended)
    return std::unexpected(std::move(appended.error()));
  return AppendOutcome{};
}

std::vector<HeldReport> FileSessionStore::flush_held() { return appends_->flush_all(); }
}  // namespace agent::app
