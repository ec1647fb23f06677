#include "agent/core/event_log.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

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
  // Past what the page holds exactly (a JSON number read as a double) a number is no turn this
  // application numbered: one written into the log by hand. Counting it would make the next number
  // wrap to 0 past the largest, or one the page reads as its neighbour.
  constexpr std::uint64_t kLargestTurn = (std::uint64_t{1} << 53) - 1;
  const auto counted = [&](std::uint64_t turn) { return turn <= kLargestTurn ? turn : 0; };
  std::uint64_t ended = 0;
  std::uint64_t highest = 0;
  for (const SessionEvent& event : conversation.log.events) {
    if (const auto* started = std::get_if<EventKind::TurnStarted>(&event.kind))
      highest = std::max(highest, counted(started->turn));
    if (const auto* end = std::get_if<EventKind::TurnEnded>(&event.kind)) {
      ++ended;
      highest = std::max(highest, counted(end->turn));
    }
  }
  return std::max(highest, ended) + 1;
}

bool close_cut_turn(Conversation& conversation) {
  const auto& events = conversation.log.events;
  const auto last_start = std::ranges::find_if(events.rbegin(), events.rend(), [](const SessionEvent& e) {
    return std::holds_alternative<EventKind::TurnStarted>(e.kind);
  });
  if (last_start == events.rend()) return false;
  const std::uint64_t turn = std::get<EventKind::TurnStarted>(last_start->kind).turn;
  std::vector<std::string> open;
  for (auto it = last_start.base(); it != events.end(); ++it) {
    if (std::holds_alternative<EventKind::TurnEnded>(it->kind)) return false;
    if (const auto* invoked = std::get_if<EventKind::ToolInvoked>(&it->kind))
      open.push_back(invoked->call.id);
    if (const auto* result = std::get_if<EventKind::ToolResult>(&it->kind)) std::erase(open, result->call_id);
  }
  for (std::string& id : open) {
    Json output = Json::object();
    output["error"] = "回合被中断：应用在这次调用完成前退出，调用结果未知";
    output["interrupted"] = true;
    push_event(conversation.log, EventKind::ToolResult{std::move(id), false, std::move(output)});
  }
  push_event(conversation.log, EventKind::TurnEnded{turn, TurnEndReason::Stopped, 0, std::nullopt});
  return true;
}

}  // namespace agent
