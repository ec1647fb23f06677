#include "agent/app/models/model_choice.hpp"

#include "agent/app/models/demo_model.hpp"
#include "agent/model/openai_client.hpp"
#include "agent/model/pending_key_model.hpp"
#include "agent/model/providers_store.hpp"
#include "base/log.hpp"

namespace agent::app {

namespace model_choice_detail {
inline constexpr base::Logger kLog{"quorvel_app_lib::zel_host"};
}

std::string model_banner(const ModelProviderConfig& config) {
  return "zel-agent 模型：OpenAI 兼容 provider · model=" + config.model + " · base=" + config.base_url;
}

std::shared_ptr<ChatModel> make_agent_model(const std::filesystem::path& config_dir,
                                            std::shared_ptr<ApiKeyStore> keys,
                                            boost::asio::any_io_executor executor,
                                            boost::asio::any_io_executor blocking) {
  using model_choice_detail::kLog;
  if (auto choice = choose_model_config(config_dir, *keys)) {
    kLog.info(model_banner(choice->config));
    const std::optional<NamedProvider>& provider = choice->provider;
    if (!provider || !provider->api_key_unread || !choice->config.api_key.empty())
      return build_model_client(std::move(choice->config), std::move(executor));
    // The store could not give the active provider's key: every call reads it again first.
    ProviderKeyReader reader = [dir = config_dir, keys, id = provider->id] {
      const ProviderFile file = load_providers_file(dir, std::nullopt, *keys, KeyReads::named(id));
      lock_and_keep_learned_key_marks(dir, file);
      return provider_key_lookup(file, id);
    };
    return std::make_shared<PendingKeyModel>(std::move(choice->config),
                                             provider->name.empty() ? provider->id : provider->name,
                                             std::move(reader), std::move(executor), std::move(blocking));
  }
  kLog.info(kDemoModelBanner);
  return std::make_shared<DemoModel>();
}

}  // namespace agent::app
