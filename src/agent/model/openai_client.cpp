#include "agent/model/openai_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "agent/model/completion_parse.hpp"
#include "agent/model/model_errors.hpp"
#include "agent/model/request_body.hpp"
#include "agent/model/stream_parse.hpp"
#include "base/async.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "net/http_client.hpp"

namespace agent {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace openai_client_detail {

constexpr const char* kUserAgent = "zel-agent-model/0.1";

// A configured time-out as a duration; beyond a century it is a century (any value is allowed).
milliseconds as_duration(std::uint64_t ms) {
  constexpr std::uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000;
  return milliseconds(static_cast<std::int64_t>(std::min(ms, kCentury)));
}

std::string whole_seconds(std::uint64_t ms) { return std::to_string(ms / 1000); }

bool retryable_status(unsigned status) {
  return status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599);
}

bool mentions_stream_options(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.find("stream_options") != std::string::npos;
}

std::uint64_t wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                    1'000'000'000);
}

// Waits `duration` in slices of at most one tick, asking the sink before each slice and once at
// the end; true when the turn was cancelled.
asio::awaitable<bool> cancellable_sleep(milliseconds duration, StreamSink& sink, milliseconds tick) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (duration > milliseconds::zero()) {
    if (sink.is_cancelled()) co_return true;
    const milliseconds slice = std::min(duration, tick);
    timer.expires_after(slice);
    co_await timer.async_wait(asio::use_awaitable);
    duration -= slice;
  }
  co_return sink.is_cancelled();
}

ModelOutcome cancelled() { return std::unexpected(std::string(TURN_CANCELLED_MARKER)); }

// The rest of a body, read until its end, a failure or `deadline`.
// The rest of the body up to the deadline; one longer than the client's response limit is refused
// as soon as it passes it.
asio::awaitable<base::Result<std::string>> read_rest(net::HttpExchange& exchange,
                                                     std::chrono::steady_clock::time_point deadline) {
  std::string body;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) co_return base::fail(base::timeout_error());
    auto event = co_await exchange.next(left);
    if (!event) co_return base::fail(std::move(event.error()));
    if (!*event) continue;
    if ((*event)->kind == net::HttpEvent::Kind::End) co_return body;
    body += (*event)->data;
    if (body.size() > net::kDefaultResponseLimit) {
      co_return base::fail(net::response_too_large_text(net::kDefaultResponseLimit),
                           base::ErrorKind::InvalidInput);
    }
  }
}

}  // namespace openai_client_detail

net::HttpClientRequest chat_completions_request(const ModelProviderConfig& config, std::string body) {
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = chat_completions_url(config);
  request.headers.add("Content-Type", "application/json");
  if (!config.api_key.empty()) request.headers.add("Authorization", "Bearer " + config.api_key);
  request.headers.add("User-Agent", openai_client_detail::kUserAgent);
  request.headers.add("Accept", "");  // none: curl's own is dropped
  request.body = std::move(body);
  request.connect_timeout = openai_client_detail::as_duration(std::max<std::uint64_t>(config.timeout_ms, 1));
  return request;
}

std::optional<std::string> completion_error_message(const std::optional<Json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  const auto error = body->find("error");
  if (error == body->end() || !error->is_object()) return std::nullopt;
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

std::string completion_status_failure(unsigned status, const std::optional<Json>& body) {
  if (auto message = completion_error_message(body))
    return "HTTP " + std::to_string(status) + ": " + *message;
  return "模型服务返回 HTTP " + std::to_string(status);
}

std::chrono::milliseconds stream_backoff(const StreamTiming& timing, std::uint64_t attempt,
                                         std::uint64_t jitter_ns) {
  const std::uint64_t jitter = timing.jitter_span == 0 ? 0 : jitter_ns % timing.jitter_span;
  const std::uint64_t power = std::min<std::uint64_t>(attempt == 0 ? 0 : attempt - 1, 4);
  const std::uint64_t factor = std::min<std::uint64_t>(std::uint64_t{1} << power, 15);
  const milliseconds delay((static_cast<std::uint64_t>(timing.base_delay.count()) + jitter) * factor);
  return std::min(delay, timing.backoff_cap);
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (const char c : value) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

OpenAiClient::OpenAiClient(ModelProviderConfig config, asio::any_io_executor executor, StreamTiming timing)
    : config_(std::move(config)),
      timing_(timing),
      http_(std::make_shared<net::HttpClient>(std::move(executor))) {}

std::shared_ptr<OpenAiClient> build_model_client(ModelProviderConfig config, asio::any_io_executor executor) {
  return std::make_shared<OpenAiClient>(std::move(config), std::move(executor));
}

std::string OpenAiClient::failure(std::string_view text) const {
  return model_error_text(hide_secret(text, config_.api_key));
}

asio::awaitable<ModelOutcome> OpenAiClient::complete(const ModelRequest& request) {
  return complete_once(request, std::nullopt);
}

asio::awaitable<ModelOutcome> OpenAiClient::complete_with_max_tokens(const ModelRequest& request,
                                                                     std::uint64_t limit) {
  return complete_once(request, limit);
}

asio::awaitable<ModelOutcome> OpenAiClient::complete_once(const ModelRequest& request,
                                                          std::optional<std::uint64_t> limit) {
  namespace d = openai_client_detail;
  auto http_request = chat_completions_request(
      config_, base::write_json_value(openai_build_request(config_, request, limit)));
  http_request.timeout = d::as_duration(std::max<std::uint64_t>(config_.timeout_ms, 1));
  auto exchange = http_->open(std::move(http_request));

  // The head; curl's total time-out bounds every wait.
  unsigned status = 0;
  for (;;) {
    auto event = co_await exchange.next(std::chrono::hours(1));
    if (!event) co_return std::unexpected(failure("请求模型失败: " + event.error().message));
    if (*event) {
      status = (*event)->status;
      break;
    }
  }
  auto text = co_await d::read_rest(exchange, std::chrono::steady_clock::now() + std::chrono::hours(24));
  if (!text) co_return std::unexpected(failure("解析模型响应失败: " + text.error().message));
  auto body = base::parse_json_text(*text, base::decode_json_value);
  if (!body) {
    co_return std::unexpected(
        failure("解析模型响应失败: error decoding response body: " + body.error().display()));
  }
  if (status < 200 || status > 299)
    co_return std::unexpected(failure(completion_status_failure(status, *body)));
  co_return parse_completion_response(*body, config_.api_key);
}

asio::awaitable<ModelOutcome> OpenAiClient::stream(const ModelRequest& request, StreamSink& sink) {
  namespace d = openai_client_detail;
  Json body = openai_build_request(config_, request, std::nullopt);
  body["stream"] = true;
  Json options = Json::object();
  options["include_usage"] = true;
  body["stream_options"] = std::move(options);
  bool options_removed = false;
  std::optional<std::string> last_stream_failure;
  const milliseconds tick = timing_.tick;
  const milliseconds timeout = d::as_duration(config_.timeout_ms);

  for (std::uint64_t attempt = 1;; ++attempt) {
    if (sink.is_cancelled()) co_return d::cancelled();
    std::optional<net::HttpExchange> exchange =
        http_->open(chat_completions_request(config_, base::write_json_value(body)));

    // The head, in ticks.
    std::optional<net::HttpEvent> head;
    std::optional<std::string> send_failure;
    for (milliseconds waited{0};;) {
      auto event = co_await exchange->next(tick);
      if (!event) {
        send_failure = "请求模型失败: " + event.error().message;
        break;
      }
      if (*event) {
        head = std::move(**event);
        break;
      }
      waited += tick;
      if (waited >= timeout) {
        send_failure = "模型服务 " + d::whole_seconds(config_.timeout_ms) + " 秒无响应（超时）";
        break;
      }
      if (sink.is_cancelled()) co_return d::cancelled();
    }
    if (send_failure) {
      exchange.reset();
      std::string text = failure(*send_failure);
      if (attempt >= MAX_STREAM_ATTEMPTS) co_return std::unexpected(std::move(text));
      sink.stream_retry(attempt + 1, MAX_STREAM_ATTEMPTS);
      if (co_await d::cancellable_sleep(stream_backoff(timing_, attempt, d::wall_clock_nanos()), sink,
                                        tick)) {
        co_return d::cancelled();
      }
      continue;
    }

    if (head->status < 200 || head->status > 299) {
      std::optional<std::uint64_t> retry_after;
      if (auto value = head->headers.find("retry-after")) retry_after = parse_retry_after(*value);
      // The error body, bounded by the time-out as one deadline; unreadable counts as none.
      std::optional<Json> error_body;
      auto text = co_await d::read_rest(*exchange, std::chrono::steady_clock::now() + timeout);
      exchange.reset();
      if (text) {
        if (auto parsed = base::parse_json_text(*text, base::decode_json_value))
          error_body = std::move(*parsed);
      }
      std::string failure_text = failure(completion_status_failure(head->status, error_body));
      if (!options_removed && d::mentions_stream_options(failure_text)) {
        options_removed = true;
        body.erase("stream_options");
        if (attempt < MAX_STREAM_ATTEMPTS) continue;
        co_return std::unexpected(std::move(failure_text));
      }
      if (!d::retryable_status(head->status) || attempt >= MAX_STREAM_ATTEMPTS) {
        co_return std::unexpected(std::move(failure_text));
      }
      sink.stream_retry(attempt + 1, MAX_STREAM_ATTEMPTS);
      milliseconds delay = stream_backoff(timing_, attempt, d::wall_clock_nanos());
      if (retry_after) {
        const auto cap_seconds = static_cast<std::uint64_t>(timing_.retry_after_cap.count()) / 1000;
        delay = *retry_after >= cap_seconds ? timing_.retry_after_cap
                                            : milliseconds(static_cast<std::int64_t>(*retry_after) * 1000);
      }
      if (co_await d::cancellable_sleep(delay, sink, tick)) co_return d::cancelled();
      continue;
    }

    // A 2xx answer, read as an event stream whatever its content type.
    StreamReader reader(&sink, timing_.max_line_bytes);
    std::optional<std::string> break_off;
    bool done = false;
    for (milliseconds idle{0};;) {
      if (sink.is_cancelled()) co_return d::cancelled();
      auto event = co_await exchange->next(tick);
      if (!event) {
        break_off = "读取流失败: " + event.error().message;
        break;
      }
      if (!*event) {
        idle += tick;
        if (idle >= timeout) {
          break_off =
              "读取流超时：超过 " + d::whole_seconds(config_.timeout_ms) + " 秒没有新数据（空闲超时）";
          break;
        }
        continue;
      }
      if ((*event)->kind == net::HttpEvent::Kind::End) break;
      idle = milliseconds::zero();
      if (sink.is_cancelled()) co_return d::cancelled();
      const auto outcome = reader.feed((*event)->data);
      if (outcome == StreamReader::Outcome::Done) {
        done = true;
        break;
      }
      if (outcome == StreamReader::Outcome::LineTooLong) {
        break_off = std::string(net::kSseLineTooLongText);
        break;
      }
    }
    exchange.reset();
    if (done || reader.state().finished) co_return stream_reply_from_state(reader.take_state());
    if (break_off) {
      if (sink.is_cancelled()) co_return d::cancelled();
      last_stream_failure = failure(*break_off);
    }
    if (attempt >= MAX_STREAM_ATTEMPTS) {
      if (last_stream_failure) co_return std::unexpected(std::move(*last_stream_failure));
      co_return std::unexpected(failure("模型响应中断，已自动重试 " + std::to_string(MAX_STREAM_ATTEMPTS) +
                                        " 次仍无完整响应，请稍后再试"));
    }
    sink.text_reset();
    sink.reasoning_reset();
    sink.stream_retry(attempt + 1, MAX_STREAM_ATTEMPTS);
    if (co_await d::cancellable_sleep(stream_backoff(timing_, attempt, d::wall_clock_nanos()), sink, tick)) {
      co_return d::cancelled();
    }
  }
}

}  // namespace agent
