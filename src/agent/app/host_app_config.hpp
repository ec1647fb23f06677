// The build request of an agent application as the agent host makes it: a window attached
// (approvals, questions and forms wait for its answers) and the chat model chosen from the values
// the host resolved, else from the framework's own model settings. The host and its tests build
// through this one function, so a test's application is the one the host runs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/app/agent_app.hpp"

namespace agent::app {

struct HostAppInputs {
  std::filesystem::path work_dir;
  std::filesystem::path data_dir;
  // The default workspace's folder (the workbench's working directory); none: under the data root.
  std::optional<std::filesystem::path> default_workspace;
  // The "openai" values the host resolved; none: the model settings under <data>/config.
  std::optional<ModelProviderConfig> model_config;
  std::optional<std::string> portal_base_url;  // with a portal log-in only
  base::Executor runtime;                      // the agent runtime: turns, transfers, background work
  base::Executor blocking;                     // the blocking pool
  std::shared_ptr<ApiKeyStore> keys;
  std::shared_ptr<SealKeyStore> seal_keys;  // the credential store's entry that seals the portal tokens
  AgentDesktop desktop;                     // dialogs, the file manager and the programs that open files
};

// The model is a client of `model_config` when given, else the one the model settings name (the
// offline demo model when they name none); without a key store, none.
AgentAppConfig host_app_config(HostAppInputs inputs);

}  // namespace agent::app
