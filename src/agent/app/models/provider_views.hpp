// The JSON views of providers and their models that the model settings replies are made of: the
// provider views of the provider list, one provider's editable settings, the model entry, flag and
// candidate views, and the display label of a model service. Members keep the order given here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/model/providers_file.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

inline constexpr std::string_view kModelService = "zel-model";

// A stored 32-bit temperature as the double it is (0.2 shows as 0.20000000298023224); null when
// it is not finite.
base::Json temperature_value(float temperature);

// {"id","enabled","reasoning"} per entry, disabled ones included.
base::Json model_flag_views(const std::vector<ModelEntry>& models);
// The provider candidates of the enabled entries: {"model","label","reasoning","input_types",
// "thought_levels","thought_level"}, the level the stored one, else the first offered, else null.
base::Json model_candidate_views(const NamedProvider& provider);
// {"id","enabled","reasoning","context_window","max_output_tokens","input_types","capabilities",
// "reasoning_levels","reasoning_params"} per entry, the entry's own lists (no preset fallback).
base::Json model_entry_views(const std::vector<ModelEntry>& models);
// {"model","label","reasoning"} per enabled entry.
base::Json enabled_model_candidates(const std::vector<ModelEntry>& models);

// {"id","name","builtin","active","kind","preset","api_key_url","base_url","api_key_masked",
// "configured_key","model","thought_level","models","candidates"}; a current model that no
// candidate offers leads the candidates as {"model","label","thought_levels":[],"thought_level"}.
// A key the store could not read adds "api_key_unread" (the store's cause) after "api_key_masked",
// in this view and in the settings view.
base::Json provider_view(const ProviderFile& file, const NamedProvider& provider);
base::Json build_provider_views(const ProviderFile& file);

// The editable settings of one provider ("configured" … "candidates", then "api_key" in plain text
// only with `reveal`); a current model that no candidate offers leads as {"model","label"}.
base::Json provider_settings_view(const ProviderFile& file, const NamedProvider& provider, bool reveal);
// The settings reply when there is nothing to show.
base::Json unconfigured_settings_view();

// The name of a model service by its base URL: "Vasko 网关", "DeepSeek", "OpenAI", "通义千问",
// "OpenAI 兼容" for any other, "离线演示" for none.
std::string provider_kind_label(std::string_view base_url);

}  // namespace agent::app
