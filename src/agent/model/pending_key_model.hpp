// A provider's chat model whose API key the key store could not read when the model was made
// (the keyring locked, not answering, or not running): none of its requests leaves without that
// key. Each call first asks for the key again, on the blocking pool (a keyring in its quiet spell
// answers at once); while the store still cannot answer, the call fails with the store's cause and
// nothing is sent. Once the store gives the key, or says there is none (the provider then calls
// without one, as a provider without a key always does), the provider's client with it serves that
// call and every later one.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/model/api_key_store.hpp"
#include "agent/model/chat_model.hpp"

namespace agent {

// The provider's key as the store answers it now; blocking.
using ProviderKeyReader = std::function<ApiKeyLookup()>;

// "读不出供应商「{provider}」的 API Key（{cause}），请求没有发出：请解锁或启动系统钥匙串后重试"
std::string unread_key_text(std::string_view provider, std::string_view cause);

class PendingKeyModel final : public ChatModel {
 public:
  // `config` is the provider's without its key; `provider` names it in the failure text; the
  // client's transfers run on `executor`, the key's readings on `blocking` (in the calling
  // coroutine when it is empty).
  PendingKeyModel(ModelProviderConfig config, std::string provider, ProviderKeyReader reader,
                  boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking);

  boost::asio::awaitable<ModelOutcome> complete(const ModelRequest& request) override;
  boost::asio::awaitable<ModelOutcome> complete_with_max_tokens(const ModelRequest& request,
                                                                std::uint64_t limit) override;
  boost::asio::awaitable<ModelOutcome> stream(const ModelRequest& request, StreamSink& sink) override;

 private:
  using Client = std::expected<std::shared_ptr<ChatModel>, std::string>;
  // The client once the key is known, else the failure text of this call.
  boost::asio::awaitable<Client> client();

  const ModelProviderConfig config_;
  const std::string provider_;
  const ProviderKeyReader reader_;
  const boost::asio::any_io_executor executor_;
  const boost::asio::any_io_executor blocking_;
  std::mutex client_lock_;  // guards client_
  std::shared_ptr<ChatModel> client_;
};

}  // namespace agent
