#include "agent/app/host_app_config.hpp"

#include "agent/app/models/model_choice.hpp"
#include "agent/app/models/start_model.hpp"

namespace agent::app {

AgentAppConfig host_app_config(HostAppInputs inputs) {
  std::shared_ptr<ChatModel> model;
  if (inputs.model_config) {
    model = make_start_model(*inputs.model_config, inputs.runtime);
  } else if (inputs.keys) {
    model = make_agent_model(inputs.data_dir / "config", inputs.keys, inputs.runtime, inputs.blocking);
  }
  AgentAppConfig config(std::move(inputs.work_dir), std::move(inputs.data_dir), std::move(model));
  if (inputs.portal_base_url) config.set_portal_base_url(std::move(*inputs.portal_base_url));
  config.default_workspace = std::move(inputs.default_workspace);
  config.model_config = std::move(inputs.model_config);
  config.runtime = std::move(inputs.runtime);
  config.blocking = std::move(inputs.blocking);
  config.keys = std::move(inputs.keys);
  config.seal_keys = std::move(inputs.seal_keys);
  config.desktop = std::move(inputs.desktop);
  config.ui_attached = true;
  return config;
}

}  // namespace agent::app
