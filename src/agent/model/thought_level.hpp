// Per-model thought levels, the level in force, its request members, and input types: pure rules
// over one provider, from its own model entry, then its governing preset, then fixed defaults.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/model/chat_model.hpp"
#include "agent/model/providers_file.hpp"

namespace agent {

std::vector<std::string> model_reasoning_levels(const NamedProvider& provider, std::string_view model_id);
std::string current_thought_level(const NamedProvider& provider);
std::vector<std::string> model_input_types(const NamedProvider& provider, std::string_view model_id);
std::vector<std::string> provider_models_collect(const NamedProvider& provider);
// The client configuration of the provider: its settings, the level in force and its members.
ModelProviderConfig model_client_config(const NamedProvider& provider);

}  // namespace agent
