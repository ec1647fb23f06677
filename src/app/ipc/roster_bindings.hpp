// roster_list: the user's roster as the home node keeps it, asked over the live connection with
// "roster.list" and answered as one JSON object per entry.
#pragma once

#include <chrono>

#include "app/ipc/dispatcher.hpp"
#include "app/state/app_state.hpp"

namespace app::ipc {

inline constexpr std::chrono::milliseconds kRosterCallTimeout{10000};

struct RosterServices {
  state::AppState& state;
  std::chrono::milliseconds call_timeout = kRosterCallTimeout;
};

base::Status register_roster_commands(Dispatcher& dispatcher, const RosterServices& services);

}  // namespace app::ipc
