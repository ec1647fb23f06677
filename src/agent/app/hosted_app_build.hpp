// The agent application as the agent host puts it into service. The host's build and the tests
// that stand in for the host both go through `build_hosted_agent_app`, so what the window talks to
// is what the tests drive.
#pragma once

#include <memory>

#include "agent/app/agent_app.hpp"

namespace agent::app {

// build_agent_app, then, on success: the attachment loader becomes the agent's request preparer,
// and the attachment clean-up starts on the blocking pool (the build does not wait for it).
AppResult<std::shared_ptr<AgentApp>> build_hosted_agent_app(AgentAppConfig config);

// Posts sweep_attachment_orphans over the application's data directory and session store to its
// blocking pool.
void start_attachment_sweep(const AgentApp& app);

}  // namespace agent::app
