// The small callbacks the builder hands from one service to another: the data-access gate of the
// "auth" guard, the memory-path test of the process-wide memory write gate, the project-rules
// provider of the sub-agent task tool, and the clean-up of the code kernel pool that runs at
// log-out. Each captures shared objects and never changes them; any thread may call it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "agent/app/portal/data_auth_endpoint.hpp"
#include "agent/app/portal/pep_client.hpp"
#include "agent/core/guards.hpp"
#include "agent/tools/code_run_state.hpp"
#include "agent/tools/task_tool.hpp"

namespace agent::app {

// A request whose user is exactly "anon" is judged as the configured identity (copied under "auth
// identity", the lock released before the decision); any other request, an empty user included, as
// itself. The decision is the enforcement point's cached one.
std::shared_ptr<Authorizer> data_access_gate(std::shared_ptr<SharedAuthIdentity> identity,
                                             DataAuthClient client);

// Whether a path (absolute, or relative to `root`) names a memory fact file the agent may write.
std::shared_ptr<MemoryWriteGate> memory_path_check_callback(std::filesystem::path root);

// The project-rules text for a sub-agent's prompt over the user rules of `config_dir` and the rules
// of the given work directory; nothing when no rule gives a text.
std::shared_ptr<ProjectRulesProvider> task_prompt_provider(std::filesystem::path config_dir);

// Shuts every kernel of the pool down; the pool stays usable.
std::function<void()> kernel_pool_cleanup(std::shared_ptr<CodeRunState> pool);

}  // namespace agent::app
