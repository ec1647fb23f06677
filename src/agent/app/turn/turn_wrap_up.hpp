// The end of a turn: a failed agent run made visible, the plan-mode change noted, the turn's new
// events collected, the session's metadata written with a provisional title, and the title job and
// memory extraction started. A session deleted while its turn ran gets nothing written.
#pragma once

#include <cstddef>
#include <string>

#include "agent/app/turn/send_outcome.hpp"
#include "agent/app/turn/turn_services.hpp"
#include "base/async.hpp"

namespace agent::app {

// What the start of the turn hands to its end.
struct TurnEnd {
  std::string input;
  bool plan_at_start = false;
  std::size_t start = 0;  // events in the log before the agent ran
  TurnResult run;         // the agent's outcome or its error
};

// Does not suspend. Background jobs are started on `background` and not awaited.
AppResult<SendOutcome> finish_turn(const TurnServices& services, Conversation& session, TurnEnd end,
                                   const base::Executor& background);

}  // namespace agent::app
