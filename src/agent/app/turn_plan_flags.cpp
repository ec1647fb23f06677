/*
 * Guards a map of plan-mode switches with one mutex, held for a single map operation at a time;
 * callers get a handle or null.
 */
#include "agent/app/turn_plan_flags.hpp"

namespace agent::app {

void PlanFlags::put(std::string session_id, PlanModeFlag flag) {
  PlanModeFlag replaced;
  {
    // The inner block unlocks before `replaced` is destroyed, so releasing an old switch does not
    // happen under the lock.
    std::lock_guard hold(flags_lock_);
    replaced = std::exchange(flags_[std::move(session_id)], std::move(flag));
  }
}

PlanModeFlag PlanFlags::take(std::string_view session_id) {
  std::lock_guard hold(flags_lock_);
  const auto found = flags_.find(session_id);
  if (found == flags_.end()) return nullptr;
  PlanModeFlag flag = std::move(found->second);
  flags_.erase(found);
  return flag;
}

PlanModeFlag PlanFlags::find(std::string_view session_id) const {
  std::lock_guard hold(flags_lock_);
  const auto found = flags_.find(session_id);
  return found == flags_.end() ? nullptr : found->second;
}

}  // namespace agent::app
