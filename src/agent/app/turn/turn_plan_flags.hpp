// The single-entry operations on the running turns' plan-mode switches (PlanFlags, by session id):
// a turn puts its switch in when it starts and takes it out when it ends; the plan approval and the
// workbench's plan-mode switch reach the running turn's switch meanwhile. "plan flags lock" is held
// for one map access only.
#pragma once

#include <string>
#include <string_view>

#include "agent/app/turn/turn_guard.hpp"

namespace agent::app {

// Puts the session's switch in, replacing (and letting go of) one left there.
void put_plan_flag(PlanFlags& flags, std::string session_id, PlanModeFlag flag);
// Takes the session's switch out; null when there is none.
PlanModeFlag take_plan_flag(PlanFlags& flags, std::string_view session_id);
// The running turn's switch, left in place; null when none runs.
PlanModeFlag find_plan_flag(PlanFlags& flags, std::string_view session_id);

}  // namespace agent::app
