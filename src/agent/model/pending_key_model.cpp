/*
 * Wraps a chat client that is built late: the three request methods first await `client`, return
 * its error text as their own failure, and otherwise pass the call on unchanged. `client` answers
 * from `client_` once that is set; before that it runs `reader_` for each call and builds a client
 * from a copy of `config_`. `client_` is the one member that changes after construction, and
 * `client_lock_` guards it.
 */
#include "agent/model/pending_key_model.hpp"

#include "agent/model/openai_client.hpp"
#include "base/async.hpp"
#include "base/log.hpp"

namespace agent {

namespace pending_key_model_detail {
constexpr base::Logger kLog{"agent::model"};
}  // namespace pending_key_model_detail

std::string unread_key_text(std::string_view provider, std::string_view cause) {
  return "读不出供应商「" + std::string(provider) + "」的 API Key（" + std::string(cause) +
         "），请求没有发出：请解锁或启动系统钥匙串后重试";
}

PendingKeyModel::PendingKeyModel(ModelProviderConfig config, std::string provider, ProviderKeyReader reader,
                                 boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking)
    : config_(std::move(config)),
      provider_(std::move(provider)),
      reader_(std::move(reader)),
      executor_(std::move(executor)),
      blocking_(std::move(blocking)) {}

boost::asio::awaitable<PendingKeyModel::Client> PendingKeyModel::client() {
  using pending_key_model_detail::kLog;
  {
    std::shared_ptr<ChatModel> made;
    {
      // The lock covers only the copy of the pointer and is released before the key is read, so it
      // is never held across a co_await and a slow key store does not block other calls.
      std::lock_guard held(client_lock_);
      made = client_;
    }
    if (made) co_return Client(std::move(made));
  }
  // Named before the wait: g++ 12 frees a temporary of a co_await expression twice.
  ApiKeyLookup found;
  if (blocking_) {
    boost::asio::awaitable<ApiKeyLookup> reading = base::run_blocking(blocking_, reader_);
    found = co_await std::move(reading);
  } else {
    found = reader_();
  }
  // Only Unavailable ends the call. Absent goes on to build a client without a key, and since
  // nothing is stored here, the next call reads the key again.
  if (found.state == ApiKeyLookup::State::Unavailable) {
    kLog.warn("a provider's call is not sent: its API key still cannot be read",
              {{"provider", provider_}, {"cause", found.cause}});
    std::string text =
        unread_key_text(provider_, found.cause.empty() ? kApiKeyUnreadCause : std::string_view(found.cause));
    co_return Client(std::unexpected(std::move(text)));
  }
  ModelProviderConfig config = config_;
  if (found.state == ApiKeyLookup::State::Found) config.api_key = std::move(found.key);
  kLog.info("a provider's API key that could not be read before was read",
            {{"provider", provider_}, {"has_key", !config.api_key.empty()}});
  std::shared_ptr<ChatModel> made = build_model_client(std::move(config), executor_);
  {
    std::lock_guard held(client_lock_);
    // Calls that overlap can each read the key and build a client. The first one stored stays; a
    // later call drops its own and takes the stored one, so all of them share one client.
    if (!client_) client_ = std::move(made);
    made = client_;
  }
  co_return Client(std::move(made));
}

// `request` is held by reference across both waits, so the caller must keep it alive until the
// result is there.
boost::asio::awaitable<ModelOutcome> PendingKeyModel::complete(const ModelRequest& request) {
  boost::asio::awaitable<Client> getting = client();
  Client ready = co_await std::move(getting);
  if (!ready) co_return ModelOutcome(std::unexpected(std::move(ready.error())));
  boost::asio::awaitable<ModelOutcome> call = (*ready)->complete(request);
  co_return co_await std::move(call);
}

boost::asio::awaitable<ModelOutcome> PendingKeyModel::complete_with_max_tokens(const ModelRequest& request,
                                                                               std::uint64_t limit) {
  boost::asio::awaitable<Client> getting = client();
  Client ready = co_await std::move(getting);
  if (!ready) co_return ModelOutcome(std::unexpected(std::move(ready.error())));
  boost::asio::awaitable<ModelOutcome> call = (*ready)->complete_with_max_tokens(request, limit);
  co_return co_await std::move(call);
}

boost::asio::awaitable<ModelOutcome> PendingKeyModel::stream(const ModelRequest& request, StreamSink& sink) {
  boost::asio::awaitable<Client> getting = client();
  Client ready = co_await std::move(getting);
  if (!ready) co_return ModelOutcome(std::unexpected(std::move(ready.error())));
  boost::asio::awaitable<ModelOutcome> call = (*ready)->stream(request, sink);
  co_return co_await std::move(call);
}

}  // namespace agent
