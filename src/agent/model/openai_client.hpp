// The client of an OpenAI-compatible chat-completions endpoint, as the agent core's ChatModel.
//
// `complete` and `complete_with_max_tokens` send one request with a total time-out of
// `timeout_ms` and read the whole answer. `stream` reads the answer as it arrives and reports it
// to the sink; it waits in ticks (the header wait, the idle gap between pieces and every delay are
// counted in ticks, with a cancellation check at each), makes up to MAX_STREAM_ATTEMPTS attempts
// with a jittered back-off or the server's Retry-After, and drops "stream_options" once when a
// server refuses it. Every failure text is in friendly form (model_errors.hpp) except the
// cancelled-turn marker, and never holds the API key.
//
// The client is immutable; any number of calls may run at once and share one HTTP client.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "agent/model/chat_model.hpp"

namespace net {
class HttpClient;
struct HttpClientRequest;
}  // namespace net

namespace agent {

inline constexpr std::uint64_t MAX_STREAM_ATTEMPTS = 3;

// The waits of the streamed path; tests may shorten them.
struct StreamTiming {
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds base_delay{750};
  std::uint64_t jitter_span = 501;  // jitter = wall-clock nanoseconds mod this, in milliseconds
  std::chrono::milliseconds backoff_cap{15000};
  std::chrono::milliseconds retry_after_cap{30000};
  std::size_t max_line_bytes = 16u << 20;
};

// The delay before the attempt after `attempt`: (base + jitter) × min(2^min(attempt − 1, 4), 15),
// at most the cap. `jitter_ns` is the nanosecond part of the wall clock.
std::chrono::milliseconds stream_backoff(const StreamTiming& timing, std::uint64_t attempt,
                                         std::uint64_t jitter_ns);

// A Retry-After value in whole seconds: digits only (a leading "+" allowed) after trimming; any
// other form (an HTTP date) is none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

class OpenAiClient final : public ChatModel {
 public:
  OpenAiClient(ModelProviderConfig config, boost::asio::any_io_executor executor, StreamTiming timing = {});

  const ModelProviderConfig& config() const { return config_; }
  // The HTTP client the calls go through (its pool of connections).
  const std::shared_ptr<net::HttpClient>& http_client() const { return http_; }

  boost::asio::awaitable<ModelOutcome> complete(const ModelRequest& request) override;
  boost::asio::awaitable<ModelOutcome> complete_with_max_tokens(const ModelRequest& request,
                                                                std::uint64_t limit) override;
  boost::asio::awaitable<ModelOutcome> stream(const ModelRequest& request, StreamSink& sink) override;

 private:
  boost::asio::awaitable<ModelOutcome> complete_once(const ModelRequest& request,
                                                     std::optional<std::uint64_t> limit);
  // The friendly form of a failure text, the API key hidden.
  std::string failure(std::string_view text) const;

  ModelProviderConfig config_;
  StreamTiming timing_;
  std::shared_ptr<net::HttpClient> http_;
};

// A POST of `body` to the configuration's chat-completions address with the client's headers
// (the bearer key only when there is one) and the configured time-out for connecting.
net::HttpClientRequest chat_completions_request(const ModelProviderConfig& config, std::string body);

// The text of {"error":{"message": string}}, when the body is such an object.
std::optional<std::string> completion_error_message(const std::optional<Json>& body);
// "HTTP <status>: <message>" when the body is {"error":{"message": string}}, else
// "模型服务返回 HTTP <status>".
std::string completion_status_failure(unsigned status, const std::optional<Json>& body);

// A client of the configuration whose HTTP transfers run on `executor`.
std::shared_ptr<OpenAiClient> build_model_client(ModelProviderConfig config,
                                                 boost::asio::any_io_executor executor);

}  // namespace agent
