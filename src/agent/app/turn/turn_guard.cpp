/*
 * Drops a session from the running turns and then from the plan flags, each erase under its own
 * map's lock.
 */
#include "agent/app/turn/turn_guard.hpp"

namespace agent::app {

void release_turn_guard(const std::string& session_id, ActiveTurns* turns, PlanFlags* flags) {
  if (turns != nullptr) {
    std::lock_guard hold(turns->lock);
    turns->turns.erase(session_id);
  }
  if (flags != nullptr) {
    std::lock_guard hold(flags->lock);
    flags->flags.erase(session_id);
  }
}

}  // namespace agent::app
