// The chat model a new agent application starts with: the OpenAI-compatible client when a model is
// configured, else the offline demo model; the choice is announced once in the log (the API key
// never is).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/model/chat_model.hpp"

namespace agent {
class ApiKeyStore;
}

namespace agent::app {

// "zel-agent 模型：OpenAI 兼容 provider · model=<model> · base=<base URL>"
std::string model_banner(const ModelProviderConfig& config);
inline constexpr std::string_view kDemoModelBanner =
    "zel-agent 模型：DemoModel（未配置真实模型，回退离线演示）";

// `config_dir` is `<root>/config`; the client's transfers run on `executor`. Never fails: a
// configuration that cannot be read counts as none. An active provider whose key the store could
// not read gets a model that reads it again at each call (on `blocking`) and sends nothing without
// it.
std::shared_ptr<ChatModel> make_agent_model(const std::filesystem::path& config_dir,
                                            std::shared_ptr<ApiKeyStore> keys,
                                            boost::asio::any_io_executor executor,
                                            boost::asio::any_io_executor blocking = {});

}  // namespace agent::app
