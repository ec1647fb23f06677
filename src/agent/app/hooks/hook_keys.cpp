#include "agent/app/hooks/hook_keys.hpp"

namespace agent::app {

std::set<HookKey> hook_spec_key_set(const std::vector<HookSpec>& specs) {
  std::set<HookKey> keys;
  for (const HookSpec& spec : specs) keys.insert(HookKey{spec.event, spec.matcher, spec.fingerprint});
  return keys;
}

}  // namespace agent::app
