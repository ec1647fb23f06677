#include "agent/app/models/start_model.hpp"

#include "agent/model/openai_client.hpp"

namespace agent::app {

namespace start_model_detail {

ModelOutcome placed(ModelOutcome outcome) {
  if (!outcome) return std::unexpected(start_key_place(std::move(outcome.error())));
  return outcome;
}

}  // namespace start_model_detail

std::string start_key_place(std::string text) {
  for (std::size_t at = text.find(kModelKeyPlace); at != std::string::npos;
       at = text.find(kModelKeyPlace, at + kStartKeyPlace.size()))
    text.replace(at, kModelKeyPlace.size(), kStartKeyPlace);
  return text;
}

std::shared_ptr<ChatModel> make_start_model(const ModelProviderConfig& config,
                                            boost::asio::any_io_executor executor) {
  return std::make_shared<StartModel>(build_model_client(config, std::move(executor)));
}

boost::asio::awaitable<ModelOutcome> StartModel::complete(const ModelRequest& request) {
  co_return start_model_detail::placed(co_await inner_->complete(request));
}

boost::asio::awaitable<ModelOutcome> StartModel::complete_with_max_tokens(const ModelRequest& request,
                                                                          std::uint64_t limit) {
  co_return start_model_detail::placed(co_await inner_->complete_with_max_tokens(request, limit));
}

boost::asio::awaitable<ModelOutcome> StartModel::stream(const ModelRequest& request, StreamSink& sink) {
  co_return start_model_detail::placed(co_await inner_->stream(request, sink));
}

}  // namespace agent::app
