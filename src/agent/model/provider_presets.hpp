// The built-in provider presets: seven OpenAI-compatible endpoints with their models, thought
// levels and reasoning parameters, constant for the life of the process; and the small helpers on
// provider lists that the providers-file loader uses.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace agent {

struct ModelEntry;
struct NamedProvider;

struct PresetModel {
  std::string_view id;
  bool reasoning = false;
  std::span<const std::string_view> input_types;
  std::span<const std::string_view> reasoning_levels;
  std::string_view reasoning_params;  // compact JSON text, or empty
};

struct ProviderPreset {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view base_url;     // empty for the custom endpoint
  std::string_view api_key_url;  // may be empty
  std::span<const PresetModel> models;
  bool builtin_seed = false;
};

// The levels a reasoning model offers when it names none of its own.
std::vector<std::string> default_reasoning_levels();

// The seven presets in table order.
std::span<const ProviderPreset> preset_table();

// The preset with exactly this id.
const ProviderPreset* preset_by_id(std::string_view id);
// The preset that governs a provider with this `preset` member and base URL.
const ProviderPreset* preset_for_provider(std::string_view preset, std::string_view base_url);
// The preset's first model with this id.
const PresetModel* preset_model(const ProviderPreset& preset, std::string_view model_id);

base::Json preset_model_view(const PresetModel& model);
base::Json preset_view(const ProviderPreset& preset);
// The views of all seven presets (answers "list_provider_presets").
base::Json provider_presets();

// A provider's model entry made from a preset model; the parameter text only when asked.
ModelEntry preset_model_entry(const PresetModel& model, bool with_params);

// Removes every provider with the retired ids "builtin-openai" and "builtin-deepseek".
void remove_legacy_builtin_providers(std::vector<NamedProvider>& providers);
// Keeps the first entry of every model id.
void dedup_model_ids(std::vector<ModelEntry>& models);
// The ids of the enabled entries, in list order.
std::vector<std::string> enabled_model_ids(const NamedProvider& provider);

}  // namespace agent
