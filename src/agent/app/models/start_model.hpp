// The model the host started with on an explicit endpoint: its key was typed in 智能体设置, not
// in the model settings, so a refused key sends the user there. Everything else passes unchanged.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "agent/model/chat_model.hpp"
#include "agent/model/model_errors.hpp"

namespace agent::app {

// The start model's place of its key, named instead of the model settings' (kModelKeyPlace).
inline constexpr std::string_view kStartKeyPlace = "请到 智能体设置 检查「模型 Key」";

// `text` with the model settings' place of the key replaced by the start model's.
std::string start_key_place(std::string text);

// The start model of the host's values: their client, its transfers on `executor`, as a StartModel.
std::shared_ptr<ChatModel> make_start_model(const ModelProviderConfig& config,
                                            boost::asio::any_io_executor executor);

class StartModel final : public ChatModel {
 public:
  explicit StartModel(std::shared_ptr<ChatModel> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<ModelOutcome> complete(const ModelRequest& request) override;
  boost::asio::awaitable<ModelOutcome> complete_with_max_tokens(const ModelRequest& request,
                                                                std::uint64_t limit) override;
  boost::asio::awaitable<ModelOutcome> stream(const ModelRequest& request, StreamSink& sink) override;

 private:
  std::shared_ptr<ChatModel> inner_;
};

}  // namespace agent::app
