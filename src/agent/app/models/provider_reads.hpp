// Reading the model settings: the snapshot of the provider file, one provider's settings for the
// settings page, the active model's limits and flags that turns ask for, and the client of a
// provider by id. Everything is read afresh at every call; nothing is cached. Each reads the keys
// it uses and no other: the key store may keep a reading waiting.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/models/model_resolver.hpp"
#include "agent/app/models/provider_services.hpp"
#include "agent/app/sessions/context_usage.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

inline constexpr std::uint64_t kDefaultContextWindow = 1000000;

// The directory and its file, with the keys `reads` names; none without a directory. Takes no
// providers lock.
std::optional<ProvidersSnapshot> providers_snapshot(const ProviderServices& services, const KeyReads& reads);
// The same, read under the directory's providers lock.
std::optional<ProvidersSnapshot> locked_providers_snapshot(const ProviderServices& services,
                                                           const KeyReads& reads);

// The provider `id` names, else the active one: its settings view; {"configured":false,
// "error":"供应商不存在"} when an id was given and neither exists; the unconfigured view otherwise.
base::Json get_model_config(const ProviderServices& services, const std::optional<std::string>& id,
                            bool reveal);

// The configuration in use: the host's start values, else the environment's, else the active
// provider's (with its thought level and that level's request parameters), else model.json's; none
// when nothing is configured (the offline demo model then serves).
std::optional<ModelProviderConfig> configured_model_config(const ProviderServices& services);
// The same for a request about to be made with it (the vision endpoint's): an active provider whose
// key the store cannot read now is refused with the store's cause (unread_key_text), never
// answered without its key.
using ModelConfigInUse = std::expected<std::optional<ModelProviderConfig>, std::string>;
ModelConfigInUse model_config_for_calls(const ProviderServices& services);

// The active provider's current model entry's window (a window it does not record is the default)
// and output limit; the default window alone without such an entry.
ModelLimits active_model_limits(const ProviderServices& services);
// The file's switch; true without a directory.
bool auto_compact_enabled(const ProviderServices& services);
// Whether the input types of the active provider's current model hold "image".
bool active_model_accepts_images(const ProviderServices& services);

// A fresh client of the provider `id`: "模型配置目录不可用", "供应商「{id}」不存在" or
// "供应商「{id}」未配置 Base URL" when there is none.
ModelLookupResult provider_lookup(const ProviderServices& services, std::string_view id);

// provider_lookup as the sub-agent resolver's and the persona resolution's lookup.
class ProviderServiceLookup final : public ProviderModelLookup {
 public:
  explicit ProviderServiceLookup(ProviderServices services) : services_(std::move(services)) {}
  ModelLookupResult provider_model(std::string_view provider_id) const override {
    return provider_lookup(services_, provider_id);
  }

 private:
  ProviderServices services_;
};

}  // namespace agent::app
