// The roster commands (listing, adding, changing and removing entries) and the read-marker
// list, each one call of the home node over the live connection. roster_list asks
// "roster.list" and answers one JSON object per entry.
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
