// The in-memory log of a session's events with its listeners, and the conversation a turn works on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/session_event.hpp"

namespace agent {

// Receives every pushed event, synchronously, before it is stored. Must not call back into the log
// and must return promptly: the turn waits for it.
class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void on_event(const SessionEvent& event) = 0;
};

// The clock of a log: the current UTC time. Tests give their own.
using EventClock = std::function<base::SystemTime()>;

struct EventLog {
  std::vector<SessionEvent> events;
  std::vector<std::shared_ptr<EventListener>> listeners;
  std::uint64_t last_seq = 0;
  EventClock clock;  // empty: the system clock
};

struct Conversation {
  std::string id;
  EventLog log;
  std::optional<std::string> system;

  explicit Conversation(std::string session_id, EventClock clock = {});
};

// Numbers the event (last_seq + 1), stamps it with the clock, hands it to each listener in
// registration order, then appends it. A listener that throws is logged and skipped.
const SessionEvent& push_event(EventLog& log, EventKind kind);

// Restores a stored event unchanged; calls no listener.
void event_list_push(EventLog& log, SessionEvent event);

EventLog& add_event_listener(EventLog& log, std::shared_ptr<EventListener> listener);

// 1 plus the highest turn number the log holds (of a turn started or ended), or 1 plus the number of
// turn_ended events when that is more: a turn cut short (no turn_ended) and a log read from its
// tail keep their numbers, and the next turn never repeats one. A number past 2^53 - 1 (written
// by hand: the page cannot hold it exactly) is not counted.
std::uint64_t next_turn_number(const Conversation& conversation);

// Ends the log's last turn when it never ended (the application quit while it ran): each call it
// invoked without a result gets one that says so (not ok), then turn_ended "stopped" with the
// turn's number. False, and nothing pushed, when the last turn ended or there is none.
bool close_cut_turn(Conversation& conversation);

}  // namespace agent
