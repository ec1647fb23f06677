// A streamed call to an OpenAI-compatible chat-completions endpoint: the request goes out with
// "stream" on, the answer's server-sent events come back, and each text piece, then one whole
// chat completion, goes to the caller's queue.
//
//   auto upstream = net::new_openai_upstream(executor, base_url, key);
//   auto [sender, receiver] = base::make_queue<net::ChatStreamItem>(executor);
//   auto done = co_await net::chat_completions_stream(*upstream.http, upstream.base_url,
//                                                     upstream.api_key, body, model, sender);
//
// Delta messages are {"delta": text} with done false; the final message, a chat completion, has
// done true. The call holds no overall time-out: 10 s to connect, and kStreamSilence bounds the
// wait for the response head and every silence while the body streams, so an answer that keeps
// flowing is never cut. When the receiver is gone the call stops within kStopCheck, also while the
// upstream is silent, and drops its transfer and connection. A line of the stream that passes
// kMaxSseLineBytes without a line feed ends the call with kSseLineTooLongText.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_queue.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace net {

inline constexpr std::chrono::milliseconds kStreamConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kStreamSilence{90000};
inline constexpr std::chrono::milliseconds kStopCheck{250};

struct ChatStreamItem {
  std::string bytes;  // compact JSON
  bool done = false;
  // Set only on a last item that reports why the call failed (the producer adds it); bytes and
  // done are then unused.
  std::string error;
};

struct OpenAiUpstream {
  std::string base_url;  // without trailing "/"
  std::string api_key;
  std::shared_ptr<HttpClient> http;
  // The longest silence tolerated (tests shorten it).
  std::chrono::milliseconds silence = kStreamSilence;
};

OpenAiUpstream new_openai_upstream(boost::asio::any_io_executor executor, std::string_view base_url,
                                   std::string_view api_key);

// Sets "model" to `model` when it is missing, not a string or empty (in place, or last).
base::Result<std::string> fill_request_model(std::string_view body, std::string_view model);

std::string chat_completions_url(std::string_view base_url);

struct ChatUsageCounts {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

// The compact JSON of a chat completion with one assistant choice.
std::string build_chat_completion(std::string_view model, std::string_view content,
                                  const ChatUsageCounts& usage);

// The first `limit` code points followed by "…" when the text has more.
std::string truncate_chars(std::string_view text, std::size_t limit);

// "Not Found" for 404 and so on; a fixed placeholder for a code without a standard phrase.
std::string_view http_reason_phrase(unsigned status);
inline constexpr std::string_view kUnknownReason = "<unknown status code>";

// The error of an answer outside 200 to 299: "上游 HTTP <code> <reason>: " and the body (lossy
// UTF-8) cut to 400 characters. The call reads at most 64 KiB of such a body.
std::string upstream_status_text(unsigned status, std::string_view body);

boost::asio::awaitable<base::Status> chat_completions_stream(
    HttpClient& http, std::string base_url, std::optional<std::string> api_key, std::string body,
    std::string model, base::QueueSender<ChatStreamItem> sender,
    std::chrono::milliseconds silence = kStreamSilence);

}  // namespace net
