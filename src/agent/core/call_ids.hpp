// The ids of the tool calls a session holds. A model's server chooses the ids of its calls, and
// nothing makes them unique: some number the calls of each answer afresh (`call_1` every time),
// some give two calls of one answer the same id, some give none. Results, prunings, approvals and
// the page's boxes all find their call by its id, so a call takes its place in the session under
// an id no earlier call of the session carries.
#pragma once

#include <string>
#include <vector>

#include "agent/core/event_log.hpp"
#include "agent/core/records.hpp"

namespace agent {

// "call_" and 16 random lower-case hex digits: made up for a call that came without an id, and
// unlike any id made up before, in this process or another.
std::string made_up_call_id();

// Gives each call of one answer that arrives an id of its own in the session: a call whose id is
// empty, or is carried by a call or result the log already holds, or by an earlier call of the same
// answer, gets a made-up id. The ids are changed before the answer is recorded, so its calls, their
// results and what the model is sent next all carry the same id.
void give_calls_their_own_ids(const EventLog& log, std::vector<ToolCall>& calls);

}  // namespace agent
