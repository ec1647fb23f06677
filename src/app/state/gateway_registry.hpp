// The registry of served models whose gateway process this run started or took over: one entry
// per model, under its local id. A model is online exactly while it has a running entry. A start
// reserves the local id before it spawns anything, so that two starts of one model never both
// pass the check; a reservation is not an entry and reads as offline.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/async_mutex.hpp"
#include "base/process.hpp"
#include "crypto/secret_key.hpp"

namespace app::state {

// One running gateway.
struct GatewayChild {
  std::optional<base::ChildProcess> process;  // none: counts as ended at the next reap
  crypto::PublicKey entity_key{};             // the served model's mesh identity
  std::uint32_t pid = 0;
};

struct GatewayTable {
  std::map<std::string, GatewayChild> running;
  std::set<std::string> starting;  // local ids whose start is under way

  // Running or being started.
  bool holds(const std::string& local_id) const {
    return running.contains(local_id) || starting.contains(local_id);
  }
};

using GatewayRegistry = base::AsyncGuarded<GatewayTable>;

}  // namespace app::state
