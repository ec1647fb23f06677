/*
 * Answers what a provider's model offers in thought levels and input types, and builds the
 * settings a client runs with. The lookups share two helpers, one for the provider's own model
 * entry and one for the preset behind it. model_client_config joins the rules: the level in force
 * is found first and then serves as the key to the request members stored for it.
 */
#include "agent/model/thought_level.hpp"

#include <nlohmann/json.hpp>

#include "agent/model/provider_presets.hpp"
#include "base/json_reader.hpp"

namespace agent {
namespace thought_level_detail {

// The pointer leads into provider.models and is valid while that list is unchanged; among entries
// with the same id the first one counts.
const ModelEntry* entry_of(const NamedProvider& provider, std::string_view id) {
  for (const auto& m : provider.models)
    if (m.id == id) return &m;
  return nullptr;
}

const PresetModel* governing_preset_model(const NamedProvider& provider, std::string_view id) {
  const auto* preset = preset_for_provider(provider.preset, provider.config.base_url);
  return preset ? preset_model(*preset, id) : nullptr;
}

}  // namespace thought_level_detail

namespace tld = thought_level_detail;

std::vector<std::string> model_reasoning_levels(const NamedProvider& provider, std::string_view model_id) {
  if (const auto* e = tld::entry_of(provider, model_id)) {
    if (!e->reasoning_levels.empty()) return e->reasoning_levels;
    // An entry with neither levels nor the reasoning flag does not settle the matter: the preset
    // is asked next.
    if (e->reasoning) return default_reasoning_levels();
  }
  const auto* m = tld::governing_preset_model(provider, model_id);
  if (!m || !m->reasoning) return {};
  if (m->reasoning_levels.empty()) return default_reasoning_levels();
  return {m->reasoning_levels.begin(), m->reasoning_levels.end()};
}

std::string current_thought_level(const NamedProvider& provider) {
  // A level stored for the model is returned as it stands, without a look at the model's list;
  // otherwise the first listed level applies.
  if (auto it = provider.thought_levels.find(provider.config.model); it != provider.thought_levels.end())
    return it->second;
  auto levels = model_reasoning_levels(provider, provider.config.model);
  return levels.empty() ? std::string() : levels.front();
}

std::vector<std::string> model_input_types(const NamedProvider& provider, std::string_view model_id) {
  if (const auto* e = tld::entry_of(provider, model_id); e && !e->input_types.empty()) return e->input_types;
  const auto* m = tld::governing_preset_model(provider, model_id);
  if (!m) return {};
  return {m->input_types.begin(), m->input_types.end()};
}

std::vector<std::string> provider_models_collect(const NamedProvider& provider) {
  return enabled_model_ids(provider);
}

ModelProviderConfig model_client_config(const NamedProvider& provider) {
  ModelProviderConfig c;
  c.base_url = provider.config.base_url;
  c.api_key = provider.config.api_key;
  c.model = provider.config.model;
  c.temperature = provider.config.temperature;
  c.timeout_ms = provider.config.timeout_ms;
  c.thought_level = current_thought_level(provider);
  if (const auto* e = tld::entry_of(provider, c.model)) {
    // Members that do not read as a JSON object add nothing.
    const auto params = base::parse_json_text(e->reasoning_params, base::decode_json_value);
    // With the params {"high":{"x":1}} and the level "high", extra_body becomes {"x":1}; a level
    // without a member leaves it untouched.
    if (params && params->is_object())
      if (auto it = params->find(c.thought_level); it != params->end()) c.extra_body = *it;
  }
  return c;
}

}  // namespace agent
