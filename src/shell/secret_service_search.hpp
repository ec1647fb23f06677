// The keyring's reads of the Secret Service, each a chain of steps answered on the call thread:
// the search for an entry (or for every entry of the service), the reading of its secret, the
// locked state of what may hold it, and the unlock the service prompts the person for.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "shell/secret_service_call.hpp"

namespace shell::secret_service_detail {

// Looks for `user`'s entry of `service_name`: `call` answers its secret, or no secret with
// call->locked filled when the entry or what may hold it is locked. With `wanted` not empty it is
// one search for every entry of the service, answered in call->found for the wanted users. On the
// call thread.
void start_lookup(CallRef call, const std::string& service_name, const std::string& user,
                  std::set<std::string> wanted = {});

// Asks the service to unlock `paths` (it prompts the person); call->unlocked answers how many of
// them it unlocked. On the call thread.
void start_unlock(CallRef call, std::vector<std::string> paths);

}  // namespace shell::secret_service_detail
