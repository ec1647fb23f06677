// The plan-mode switches of the running turns, by session id. A turn puts its switch in when it
// starts and takes it out when it ends; the plan approval and the workbench's plan-mode switch
// change the switch of a running turn meanwhile, without a lock (it is atomic).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/core/turn_scope.hpp"

namespace agent::app {

class PlanFlags {
 public:
  // Puts the session's switch in, replacing (and letting go of) one left there.
  void put(std::string session_id, PlanModeFlag flag);
  // Takes the session's switch out; null when there is none.
  PlanModeFlag take(std::string_view session_id);
  // The running turn's switch, left in place; null when none runs.
  PlanModeFlag find(std::string_view session_id) const;

 private:
  mutable std::mutex flags_lock_;  // "plan flags lock": guards flags_
  std::map<std::string, PlanModeFlag, std::less<>> flags_;
};

}  // namespace agent::app
