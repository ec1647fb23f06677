// The message of the agent application's event bus and its envelope text: the payload of the
// window's session events and of one server-sent event of the workbench's subscription.
#pragma once

#include <optional>
#include <string>

#include "agent/core/session_event.hpp"

namespace agent::app {

// {"session_id","parent","topic","event"}: "parent" null when absent, "topic" left out when absent,
// "event" the session event's own text. Notifications ("mcp", "skills", "titles") carry the empty
// session id (or the titled session's) and an event of seq 0.
struct BusEvent {
  std::string session_id;
  std::optional<std::string> parent;  // the session that started a sub-agent's session
  std::optional<std::string> topic;
  SessionEvent event;

  bool operator==(const BusEvent&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<BusEvent>);

// Appends the envelope as compact JSON, with no line end.
void serialize_bus_event(std::string& out, const BusEvent& message);

}  // namespace agent::app
