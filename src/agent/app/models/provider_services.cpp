#include "agent/app/models/provider_services.hpp"

#include "agent/app/models/demo_model.hpp"
#include "agent/app/models/model_slot.hpp"
#include "agent/app/models/start_model.hpp"
#include "agent/model/openai_client.hpp"
#include "agent/model/pending_key_model.hpp"
#include "agent/model/thought_level.hpp"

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

std::shared_ptr<ChatModel> model_for_provider(const ProviderServices& services, const ProvidersDir& where,
                                              const NamedProvider& provider) {
  ModelProviderConfig config = model_client_config(provider);
  if (config.base_url.empty() || !provider.api_key_unread || !config.api_key.empty())
    return model_for_config(services, config);
  ProviderKeyReader reader = [dirs = services.dirs, keys = services.keys, where, id = provider.id] {
    const ProviderFile file = providers_read_dir(dirs, where, *keys, KeyReads::named(id));
    lock_and_keep_learned_key_marks(where.dir, file);
    return provider_key_lookup(file, id);
  };
  return std::make_shared<PendingKeyModel>(std::move(config),
                                           provider.name.empty() ? provider.id : provider.name,
                                           std::move(reader), services.executor, services.blocking);
}

void replace_slot_model(const ProviderServices& services, std::shared_ptr<ChatModel> model) {
  if (!services.slot) return;
  const bool demo = dynamic_cast<const DemoModel*>(model.get()) != nullptr;
  services.slot->set(std::move(model));
  if (services.slot_source)
    services.slot_source->set(demo ? SlotSource::From::Demo : SlotSource::From::Settings);
}

bool start_model_in_use(const ProviderServices& services) {
  return services.start_config &&
         (!services.slot_source || services.slot_source->get() == SlotSource::From::Start);
}

bool settings_model_in_use(const ProviderServices& services) {
  if (!services.slot_source) return !services.start_config;
  switch (services.slot_source->get()) {
    case SlotSource::From::Settings:
      return true;
    case SlotSource::From::Demo:
      return false;
    case SlotSource::From::Start:
      // Without start values the host started on what the model settings named.
      return !services.start_config;
  }
  return false;
}

bool restore_start_model(const ProviderServices& services) {
  if (!services.slot || !services.start_config) return false;
  services.slot->set(make_start_model(*services.start_config, services.executor));
  if (services.slot_source) services.slot_source->set(SlotSource::From::Start);
  return true;
}

}  // namespace agent::app
