/*
 * Makes random call ids and uses them to replace the empty or repeated ids in a new answer, after
 * gathering the ids the log's calls and results already carry.
 */
#include "agent/core/call_ids.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "base/encoding.hpp"
#include "crypto/random.hpp"

namespace agent {

std::string made_up_call_id() {
  std::array<std::uint8_t, 8> bytes{};
  crypto::random_fill(bytes);
  return "call_" + base::hex_encode(bytes);
}

void give_calls_their_own_ids(const EventLog& log, std::vector<ToolCall>& calls) {
  if (calls.empty()) return;
  // Holds views into the log and into `calls`, so an id may enter only once it is final: changing
  // it afterwards would leave a dangling view.
  std::unordered_set<std::string_view> taken;
  for (const SessionEvent& event : log.events) {
    if (const auto* message = std::get_if<EventKind::ModelMessage>(&event.kind)) {
      for (const ToolCall& call : message->tool_calls) taken.insert(call.id);
    } else if (const auto* result = std::get_if<EventKind::ToolResult>(&event.kind)) {
      taken.insert(result->call_id);
    }
  }
  for (ToolCall& call : calls) {
    while (call.id.empty() || taken.contains(call.id)) call.id = made_up_call_id();
    taken.insert(call.id);
  }
}

}  // namespace agent
