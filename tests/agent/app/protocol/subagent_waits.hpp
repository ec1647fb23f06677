// What the dispatcher tests of sub-agents' waits share: the first sub-agent approval the bus
// carries, a request's parsed reply, a session's pending approvals, and how many tool results a
// model request carries (which step of its turn it is).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::subagent_waits {

// A sub-agent approval as the bus carries it: the sub-task's session id, the session that started
// it, and the call's id as the event gives it.
struct Asked {
  std::string session_id;
  std::string parent;
  std::string call_id;
};

// The first such approval the receiver gets; none after a minute.
inline std::optional<Asked> first_subagent_approval(BusReceiver& receiver) {
  std::optional<Asked> asked;
  dispatch_rig::DispatchRig::until([&] {
    while (auto item = receiver.try_receive()) {
      const BusEvent* message = std::get_if<BusEvent>(&*item);
      if (!message || !message->parent) continue;
      if (const auto* requested = std::get_if<EventKind::ApprovalRequested>(&message->event.kind)) {
        asked = Asked{message->session_id, *message->parent, requested->call_id};
        return true;
      }
    }
    return false;
  });
  return asked;
}

inline base::Json request(dispatch_rig::DispatchRig& rig, const base::Json& body) {
  return dispatch_rig::DispatchRig::parse(rig.request(body.dump()));
}

// The session's pending approvals as list_pending_approvals answers them.
inline base::Json pending_of(dispatch_rig::DispatchRig& rig, const std::string& session) {
  return request(rig,
                 base::Json{{"cmd", "list_pending_approvals"}, {"session_id", session}})["data"]["pending"];
}

// The events of a session's log, up to 200.
inline base::Json events_of(dispatch_rig::DispatchRig& rig, const std::string& session) {
  return request(
      rig, base::Json{{"cmd", "get_events"}, {"session_id", session}, {"limit", 200}})["data"]["events"];
}

inline std::size_t count_tool_results(std::string_view body) {
  constexpr std::string_view kTool = "\"role\":\"tool\"";
  std::size_t count = 0;
  for (std::size_t at = body.find(kTool); at != std::string_view::npos; at = body.find(kTool, at + 1))
    ++count;
  return count;
}

}  // namespace agent::app::subagent_waits
