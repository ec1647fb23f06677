// The wake-up lives in base (the agent's language-server connection uses it too).
#pragma once

#include "base/wake_signal.hpp"

namespace mesh_client {

using base::WakeSignal;

}  // namespace mesh_client
