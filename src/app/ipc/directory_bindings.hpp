// The directory's commands: directory_query asks the home node's directory over the live
// connection; node_users asks any node's directory over a temporary connection of its own, under
// a throwaway identity that is never stored. Both answer one entity view per entity, in the
// node's order. Beside them the name commands (claim, resolve, reverse) and update_profile, which
// publishes the user's own person entry.
#pragma once

#include <chrono>

#include "app/connection/connection_state.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state/app_state.hpp"

namespace app::ipc {

inline constexpr std::chrono::milliseconds kDirectoryCallTimeout{10000};

struct DirectoryServices {
  state::AppState& state;
  // The dial and shutdown limits of node_users' temporary connection; tests shorten them.
  connection::Timings timings{};
  std::chrono::milliseconds call_timeout = kDirectoryCallTimeout;
};

base::Status register_directory_commands(Dispatcher& dispatcher, const DirectoryServices& services);

}  // namespace app::ipc
