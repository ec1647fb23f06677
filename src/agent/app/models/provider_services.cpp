#include "agent/app/models/provider_services.hpp"

#include "agent/app/models/demo_model.hpp"
#include "agent/app/models/model_slot.hpp"
#include "agent/model/openai_client.hpp"

namespace agent::app {

std::optional<ProvidersDir> resolve_providers_dir(const ProviderServices& services) {
  return providers_load(services.dirs, *services.keys);
}

std::expected<ProvidersSave, std::string> update_providers(const ProviderServices& services,
                                                           const ProvidersDir& where,
                                                           const ProvidersChange& change,
                                                           const ProvidersSaved& saved) {
  UserKeyStore user_keys(*services.keys, where.user);
  return update_providers_file(providers_place(services.dirs, where, user_keys, *services.keys), change,
                               saved);
}

std::shared_ptr<ChatModel> model_for_config(const ProviderServices& services,
                                            const ModelProviderConfig& config) {
  if (config.base_url.empty()) return std::make_shared<DemoModel>();
  return build_model_client(config, services.executor);
}

void replace_slot_model(const ProviderServices& services, std::shared_ptr<ChatModel> model) {
  if (!services.slot) return;
  const bool demo = dynamic_cast<const DemoModel*>(model.get()) != nullptr;
  services.slot->set(std::move(model));
  if (services.slot_source)
    services.slot_source->set(demo ? SlotSource::From::Demo : SlotSource::From::Settings);
}

}  // namespace agent::app
