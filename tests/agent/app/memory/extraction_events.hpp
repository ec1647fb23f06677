// Session events for the memory extraction tests, numbered by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/session_event.hpp"

namespace agent::app::extraction_events {

inline base::SystemTime event_time(std::uint64_t seq) {
  return base::SystemTime(std::chrono::sys_days(std::chrono::year{2025} / 3 / 4)) +
         std::chrono::seconds(static_cast<int>(seq));
}

// Appends events to a list, numbering them on from the last one.
struct EventScript {
  std::vector<SessionEvent> events;
  std::uint64_t seq = 0;

  EventScript& add(EventKind kind) {
    ++seq;
    events.push_back(SessionEvent{seq, event_time(seq), std::move(kind)});
    return *this;
  }
  // A turn as the agent core writes it: its input twice, the answer, the end.
  EventScript& turn(const std::string& user, const std::string& answer) {
    add(EventKind::TurnStarted{1, user});
    add(EventKind::UserMessage{user, {}, {}});
    add(EventKind::ModelMessage{answer, {}});
    return add(EventKind::TurnEnded{1, TurnEndReason::Completed, 1, std::nullopt});
  }
  EventScript& tool_calls(std::vector<ToolCall> calls) {
    return add(EventKind::ModelMessage{std::nullopt, std::move(calls)});
  }
  EventScript& answered(Json answers, bool answered = true) {
    return add(EventKind::QuestionResolved{"q1", answered, "user", std::move(answers)});
  }
};

}  // namespace agent::app::extraction_events
