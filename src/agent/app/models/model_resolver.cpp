#include "agent/app/models/model_resolver.hpp"

#include "agent/app/models/provider_reads.hpp"

namespace agent::app {

ProvidersDirLookup::ProvidersDirLookup(std::optional<std::filesystem::path> dir,
                                       std::shared_ptr<ApiKeyStore> keys,
                                       boost::asio::any_io_executor executor)
    : dir_(std::move(dir)), keys_(std::move(keys)), executor_(std::move(executor)) {}

ModelLookupResult ProvidersDirLookup::provider_model(std::string_view provider_id) const {
  if (!dir_ || !keys_) return std::unexpected(std::string("模型配置目录不可用"));
  ProviderServices services;
  services.dirs.shared_dir = dir_;
  services.keys = keys_;
  services.executor = executor_;
  return provider_lookup(services, provider_id);
}

ModelLookupResult ModelResolver::resolve(const std::optional<std::string>& provider_id) const {
  if (!provider_id) return std::make_shared<ModelSlotHandle>(slot_);
  std::shared_ptr<const ProviderModelLookup> lookup;
  {
    std::lock_guard lock(lookup_lock_);
    lookup = lookup_.lock();
  }
  if (!lookup) return std::unexpected(std::string(kModelUnavailable));
  return lookup->provider_model(*provider_id);
}

void ModelResolver::set_lookup(const std::shared_ptr<const ProviderModelLookup>& lookup) {
  std::lock_guard lock(lookup_lock_);
  if (lookup_set_) return;
  lookup_ = lookup;
  lookup_set_ = true;
}

void set_resolver_app(ModelResolver& resolver, const std::shared_ptr<const ProviderModelLookup>& app) {
  resolver.set_lookup(app);
}

}  // namespace agent::app
