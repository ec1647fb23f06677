/*
 * Each call does one lookup or change in the shared map under its lock. A find returns another
 * handle to the stored switch, so the caller can still use it after a take has removed the entry.
 */
#include "agent/app/turn/turn_plan_flags.hpp"

#include <utility>

namespace agent::app {

void put_plan_flag(PlanFlags& flags, std::string session_id, PlanModeFlag flag) {
  PlanModeFlag replaced;  // let go of after the lock
  std::lock_guard hold(flags.lock);
  // A session new to the map first gets a null entry, which then ends up in `replaced`.
  replaced = std::exchange(flags.flags[std::move(session_id)], std::move(flag));
}

PlanModeFlag take_plan_flag(PlanFlags& flags, std::string_view session_id) {
  std::lock_guard hold(flags.lock);
  const auto found = flags.flags.find(std::string(session_id));
  if (found == flags.flags.end()) return nullptr;
  PlanModeFlag flag = std::move(found->second);
  flags.flags.erase(found);
  return flag;
}

PlanModeFlag find_plan_flag(PlanFlags& flags, std::string_view session_id) {
  std::lock_guard hold(flags.lock);
  const auto found = flags.flags.find(std::string(session_id));
  return found == flags.flags.end() ? nullptr : found->second;
}

}  // namespace agent::app
