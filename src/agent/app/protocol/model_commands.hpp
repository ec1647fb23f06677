// The model, provider and approval-policy commands. The provider service owns providers.json and
// the model slot; these commands route to it, gather the settings of test_model_config and
// set_model_config into one configuration object (members in the request's order, absent fields
// left out), set the approval policy for the whole agent or, as "full" only, for one session, and
// read the global one in force.
#pragma once

#include <string_view>

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

inline constexpr std::string_view kSessionPolicyFullOnly =
    "会话级覆盖仅支持 full（全局档请不带 session_id 调用）";

// The configuration object that test_model_config hands to the endpoint probe.
Json test_model_config_object(TestModelConfig command);
// The configuration object that set_model_config hands to the provider service; a temperature that
// is not finite is written as null, which leaves the stored value. The command's values move into
// it.
Json set_model_config_object(SetModelConfig&& command);

CommandResult handle_command(AgentApp& app, ListModels command);
CommandResult handle_command(AgentApp& app, SetModel command);
CommandResult handle_command(AgentApp& app, ListProviders command);
CommandResult handle_command(AgentApp& app, DeleteProvider command);
CommandResult handle_command(AgentApp& app, SetActiveProvider command);
CommandResult handle_command(AgentApp& app, ListProviderPresets command);
CommandResult handle_command(AgentApp& app, TestModelConfig command);
CommandResult handle_command(AgentApp& app, SetPolicy command);
CommandResult handle_command(AgentApp& app, GetPolicy command);
CommandResult handle_command(AgentApp& app, GetModelConfig command);
CommandResult handle_command(AgentApp& app, SetModelConfig&& command);

}  // namespace agent::app::protocol
