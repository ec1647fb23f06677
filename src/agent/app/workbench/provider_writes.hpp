// Saving and deleting model providers. A save creates or updates one provider from the settings
// form, writes the file and, for the active provider, puts the new settings into the model slot at
// once. A deletion hands the active role to the first provider left, clears the provider from the
// agent definitions and the user's teams, and replaces the slot's model when the active provider
// went. Both answer with "service": "zel-model" first.
#pragma once

#include <string_view>

#include "agent/app/models/provider_services.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// {"service","id","current","provider","persisted","note"}; a file that cannot be written is no
// failure ("persisted": false, and the settings still apply to the slot).
AppResult<base::Json> set_model_config(const ProviderServices& services, const base::Json& request);

// {"service","deleted","active","note"}; built-in providers are kept ("内置供应商不可删除").
AppResult<base::Json> delete_provider(const ProviderServices& services, std::string_view id);

}  // namespace agent::app
