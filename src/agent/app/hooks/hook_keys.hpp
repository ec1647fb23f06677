// The identity of a runnable hook as a workspace's hook save compares it: (event, matcher,
// fingerprint), member by member as bytes.
#pragma once

#include <compare>
#include <set>
#include <string>
#include <vector>

#include "agent/app/hooks/runnable_hook.hpp"

namespace agent::app {

struct HookKey {
  std::string event;
  std::string matcher;
  std::string fingerprint;

  auto operator<=>(const HookKey&) const = default;
  bool operator==(const HookKey&) const = default;
};

// The triples of the specs, ascending by event, then matcher, then fingerprint; each once.
std::set<HookKey> hook_spec_key_set(const std::vector<HookSpec>& specs);

}  // namespace agent::app
