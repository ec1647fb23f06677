#include "agent/app/models/model_choice.hpp"

#include "agent/app/models/demo_model.hpp"
#include "agent/model/openai_client.hpp"
#include "agent/model/providers_store.hpp"
#include "base/log.hpp"

namespace agent::app {

namespace model_choice_detail {
inline constexpr base::Logger kLog{"quorvel_app_lib::zel_host"};
}

std::string model_banner(const ModelProviderConfig& config) {
  return "zel-agent 模型：OpenAI 兼容 provider · model=" + config.model + " · base=" + config.base_url;
}

std::shared_ptr<ChatModel> make_agent_model(const std::filesystem::path& config_dir, ApiKeyStore& keys,
                                            boost::asio::any_io_executor executor) {
  using model_choice_detail::kLog;
  if (auto config = load_model_config(config_dir, keys)) {
    kLog.info(model_banner(*config));
    return build_model_client(std::move(*config), std::move(executor));
  }
  kLog.info(kDemoModelBanner);
  return std::make_shared<DemoModel>();
}

}  // namespace agent::app
