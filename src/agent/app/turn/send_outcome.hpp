// The result of one send into a session, as the workbench's replies carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/session_event.hpp"

namespace agent::app {

// {"session_id","turn","reason","steps","final_text","new_events"}: every key always written,
// `final_text` null when the turn has none, `new_events` [] when it produced none.
struct SendOutcome {
  std::string session_id;
  std::uint64_t turn = 0;
  TurnEndReason reason = TurnEndReason::Completed;
  std::uint64_t steps = 0;
  std::optional<std::string> final_text;
  std::vector<SessionEvent> new_events;
  // True when the send left the session in plan mode (a turn's end, or "/plan"); none otherwise
  // (a switch off is said by its note).
  std::optional<bool> plan_mode = std::nullopt;

  bool operator==(const SendOutcome&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<SendOutcome>);

// As a JSON value (a reply's data).
Json send_outcome_value(const SendOutcome& outcome);

}  // namespace agent::app
