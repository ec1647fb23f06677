// The part of a session's log that a compaction has not summarised yet.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/core/session_event.hpp"

namespace agent::app {

// Copies of the events whose seq is above `seq`, in log order. The compaction passes the up_to_seq
// of the log's last compacted event, or 0 when there is none.
std::vector<SessionEvent> events_after_seq(const std::vector<SessionEvent>& events, std::uint64_t seq);

}  // namespace agent::app
