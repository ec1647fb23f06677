#include "agent/core/event_log.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/json_record.hpp"
#include "base/log.hpp"

namespace agent {

namespace event_log_detail {
inline constexpr base::Logger kLog{"agent::event_log"};
}  // namespace event_log_detail

Conversation::Conversation(std::string session_id, EventClock clock) : id(std::move(session_id)) {
  log.clock = std::move(clock);
}

const SessionEvent& push_event(EventLog& log, EventKind kind) {
  SessionEvent event;
  event.seq = ++log.last_seq;
  event.ts = log.clock ? log.clock() : std::chrono::system_clock::now();
  event.kind = std::move(kind);
  for (const auto& listener : log.listeners) {
    // A listener's failure is its own affair: the event is still handed on and stored.
    try {
      listener->on_event(event);
    } catch (const std::exception& e) {
      event_log_detail::kLog.warn("event listener failed",
                                  {{"kind", event.kind.name()}, {"seq", event.seq}, {"error", e.what()}});
    } catch (...) {
      event_log_detail::kLog.warn("event listener failed", {{"kind", event.kind.name()}, {"seq", event.seq}});
    }
  }
  log.events.push_back(std::move(event));
  return log.events.back();
}

void event_list_push(EventLog& log, SessionEvent event) {
  // An event the log could not take goes without allocating.
  base::json::ReleaseValueOnExit release(base::json::value_ops<SessionEvent>(), &event);
  log.last_seq = std::max(log.last_seq, event.seq);
  log.events.push_back(std::move(event));
}

EventLog& add_event_listener(EventLog& log, std::shared_ptr<EventListener> listener) {
  log.listeners.push_back(std::move(listener));
  return log;
}

std::uint64_t next_turn_number(const Conversation& conversation) {
  const auto ended = std::ranges::count_if(conversation.log.events, [](const SessionEvent& e) {
    return std::holds_alternative<EventKind::TurnEnded>(e.kind);
  });
  return static_cast<std::uint64_t>(ended) + 1;
}

}  // namespace agent
