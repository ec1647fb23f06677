// One piece of a streamed model reply, shown to the page as a message event on "core://event" in
// the same form as a message from the mesh, so that the conversation grows one bubble per reply
// stream. The page keeps, per stream, the text of the piece with the highest `seq`, and stores
// it as one message once a piece with `done` arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/connection/held_messages.hpp"
#include "base/json_fwd.hpp"

namespace app::state {

inline constexpr std::string_view kCoreEvent = "core://event";
using connection::kAgentDeltaTypeUrl;

struct AgentDelta {
  std::uint32_t seq = 0;
  std::string text;  // the bubble's whole text at this position
  bool done = false;
};

// {"type": "message", "msg": {"id": "<from>-<ts>-<seq>", "from", "to", "group": false,
//  "channel": false, "seq", "typeUrl": "quorvel.agent.delta.v1", "body", "ts"}}, where "body" is
// the compact JSON text of {"streamId", "seq", "text", "done"}.
base::Json agent_delta_event(std::string_view from, std::string_view to, std::string_view stream_id,
                             const AgentDelta& delta, std::uint64_t ts_ms);

using PageEmitter = std::function<void(std::string_view name, const base::Json& payload)>;

// Sends the event with the current time; a failure to emit is dropped.
void emit_agent_delta(const PageEmitter& emit, std::string_view from, std::string_view to,
                      std::string_view stream_id, const AgentDelta& delta);

}  // namespace app::state
