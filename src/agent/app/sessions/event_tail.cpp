/*
 * Filters events by a strict comparison: with `seq` 12, event 12 is left out and event 13 is
 * copied.
 */
#include "agent/app/sessions/event_tail.hpp"

#include <algorithm>
#include <iterator>

namespace agent::app {

std::vector<SessionEvent> events_after_seq(const std::vector<SessionEvent>& events, std::uint64_t seq) {
  std::vector<SessionEvent> out;
  std::ranges::copy_if(events, std::back_inserter(out),
                       [seq](const SessionEvent& event) { return event.seq > seq; });
  return out;
}

}  // namespace agent::app
