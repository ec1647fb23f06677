// Listing the providers and models the user can pick, and picking one: the active provider and
// the current model (with its thought level), each written to the provider file and put into the
// model slot at once, so the next turn of every session runs on it. Every reply begins with
// "service": "zel-model".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/app/models/provider_services.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

inline constexpr std::string_view kDemoModelId = "demo";

// {"service","current","provider","baseUrl","configurable","thoughtLevel","thoughtLevels",
// "candidates"}: the model in use (the host's start values, the environment's, the active
// provider's or model.json's) and the active provider's enabled models, then the start model when
// it is not in use, the demo model always last. While the start model answers, it is named with its
// own base URL and thought level, not the active provider's.
base::Json list_models(const ProviderServices& services);
// {"service","current","providers"} with one provider view per provider; a provider is "active"
// only while the slot holds the model settings' model (not the start or the demo model). Without
// a directory {"service","providers":[],"current":"demo"} (the start model's id while it answers).
base::Json list_providers(const ProviderServices& services);
// {"service","presets"}.
base::Json list_provider_presets();

// Makes `id` the active provider and puts its client (the demo model without a base URL) into
// the slot; a file that cannot be written changes nothing ("持久化失败：…").
AppResult<base::Json> set_active_provider(const ProviderServices& services, std::string_view id);

// Switches the current model: "demo" in any case puts the demo model in the slot and touches no
// file; the start model's id without a provider id puts the start model back, likewise; otherwise the
// provider (`provider_id`, else the active one) gets `model` as its current model and, when given and not
// blank, the thought level for it, and becomes the active one. A save that fails still switches ("persisted":
// false).
AppResult<base::Json> set_model(const ProviderServices& services, std::string_view model,
                                const std::optional<std::string>& provider_id,
                                const std::optional<std::string>& thought_level);

}  // namespace agent::app
