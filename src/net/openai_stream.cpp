#include "net/openai_stream.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <utility>

#include "base/clock.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/lossy_utf8.hpp"
#include "net/sse_lines.hpp"

namespace net {

namespace openai_stream_detail {

using base::Json;

constexpr std::size_t kErrorBodyChars = 400;
// An error body is read only as far as its shown part can reach; the rest is left unread.
constexpr std::size_t kErrorBodyBytes = std::size_t{64} << 10;

std::uint32_t usage_counter(const Json& usage, const char* name) {
  if (!usage.is_object()) return 0;
  const auto it = usage.find(name);
  // Only an integer written without fraction or exponent: the reader keeps those unsigned.
  if (it == usage.end() || !it->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// The first choice's delta content, when it is a non-empty string.
const std::string* delta_content(const Json& chunk) {
  if (!chunk.is_object()) return nullptr;
  const auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return nullptr;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  const auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return nullptr;
  const auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return nullptr;
  const auto& text = content->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

std::string delta_message(std::string_view text) {
  std::string out;
  base::JsonWriter writer(out);
  writer.begin_object();
  writer.key("delta");
  writer.string(text);
  writer.end_object();
  return out;
}

struct ReasonRow {
  unsigned code;
  std::string_view phrase;
};

constexpr std::array kReasons{
    ReasonRow{100, "Continue"},
    ReasonRow{101, "Switching Protocols"},
    ReasonRow{102, "Processing"},
    ReasonRow{200, "OK"},
    ReasonRow{201, "Created"},
    ReasonRow{202, "Accepted"},
    ReasonRow{203, "Non Authoritative Information"},
    ReasonRow{204, "No Content"},
    ReasonRow{205, "Reset Content"},
    ReasonRow{206, "Partial Content"},
    ReasonRow{207, "Multi-Status"},
    ReasonRow{208, "Already Reported"},
    ReasonRow{226, "IM Used"},
    ReasonRow{300, "Multiple Choices"},
    ReasonRow{301, "Moved Permanently"},
    ReasonRow{302, "Found"},
    ReasonRow{303, "See Other"},
    ReasonRow{304, "Not Modified"},
    ReasonRow{305, "Use Proxy"},
    ReasonRow{307, "Temporary Redirect"},
    ReasonRow{308, "Permanent Redirect"},
    ReasonRow{400, "Bad Request"},
    ReasonRow{401, "Unauthorized"},
    ReasonRow{402, "Payment Required"},
    ReasonRow{403, "Forbidden"},
    ReasonRow{404, "Not Found"},
    ReasonRow{405, "Method Not Allowed"},
    ReasonRow{406, "Not Acceptable"},
    ReasonRow{407, "Proxy Authentication Required"},
    ReasonRow{408, "Request Timeout"},
    ReasonRow{409, "Conflict"},
    ReasonRow{410, "Gone"},
    ReasonRow{411, "Length Required"},
    ReasonRow{412, "Precondition Failed"},
    ReasonRow{413, "Payload Too Large"},
    ReasonRow{414, "URI Too Long"},
    ReasonRow{415, "Unsupported Media Type"},
    ReasonRow{416, "Range Not Satisfiable"},
    ReasonRow{417, "Expectation Failed"},
    ReasonRow{418, "I'm a teapot"},
    ReasonRow{421, "Misdirected Request"},
    ReasonRow{422, "Unprocessable Entity"},
    ReasonRow{423, "Locked"},
    ReasonRow{424, "Failed Dependency"},
    ReasonRow{426, "Upgrade Required"},
    ReasonRow{428, "Precondition Required"},
    ReasonRow{429, "Too Many Requests"},
    ReasonRow{431, "Request Header Fields Too Large"},
    ReasonRow{451, "Unavailable For Legal Reasons"},
    ReasonRow{500, "Internal Server Error"},
    ReasonRow{501, "Not Implemented"},
    ReasonRow{502, "Bad Gateway"},
    ReasonRow{503, "Service Unavailable"},
    ReasonRow{504, "Gateway Timeout"},
    ReasonRow{505, "HTTP Version Not Supported"},
    ReasonRow{506, "Variant Also Negotiates"},
    ReasonRow{507, "Insufficient Storage"},
    ReasonRow{508, "Loop Detected"},
    ReasonRow{510, "Not Extended"},
    ReasonRow{511, "Network Authentication Required"},
};

base::Error silence_error(std::chrono::milliseconds silence) {
  return base::Error(base::ErrorKind::Timeout,
                     "上游无响应超过 " + std::to_string(silence.count() / 1000) + " 秒");
}

// The next event of the exchange, waiting at most `silence` in steps of kStopCheck; empty when the
// receiver went away first.
boost::asio::awaitable<base::Result<std::optional<HttpEvent>>> next_event(
    HttpExchange& exchange, const base::QueueSender<ChatStreamItem>& sender,
    std::chrono::milliseconds silence) {
  const auto deadline = std::chrono::steady_clock::now() + silence;
  for (;;) {
    if (sender.receiver_gone()) co_return std::optional<HttpEvent>{};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return base::fail(silence_error(silence));
    auto event = co_await exchange.next(std::min(left, kStopCheck));
    if (!event) co_return base::fail(std::move(event.error()));
    if (*event) co_return std::move(*event);
  }
}

// Handles each "data:" payload of the answer.
struct Reading {
  const base::QueueSender<ChatStreamItem>* sender;
  std::string answer;
  ChatUsageCounts usage;
  bool receiver_gone;

  bool operator()(std::string_view payload) {
    if (payload == "[DONE]") return true;  // the body's end ends the reading, not this
    auto chunk = base::parse_json_text(payload, base::decode_json_value);
    if (!chunk) return true;
    if (const std::string* text = delta_content(*chunk)) {
      answer += *text;
      if (sender->push(ChatStreamItem{delta_message(*text), false, {}}) == base::PushOutcome::ReceiverGone) {
        receiver_gone = true;
        return false;
      }
    }
    if (chunk->is_object()) {
      if (const auto it = chunk->find("usage"); it != chunk->end() && !it->is_null()) {
        usage = ChatUsageCounts{usage_counter(*it, "prompt_tokens"), usage_counter(*it, "completion_tokens"),
                                usage_counter(*it, "total_tokens")};
      }
    }
    return true;
  }
};

}  // namespace openai_stream_detail

OpenAiUpstream new_openai_upstream(boost::asio::any_io_executor executor, std::string_view base_url,
                                   std::string_view api_key) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return OpenAiUpstream{std::string(base_url), std::string(api_key),
                        std::make_shared<HttpClient>(std::move(executor))};
}

base::Result<std::string> fill_request_model(std::string_view body, std::string_view model) {
  auto value = base::parse_json_text(body, base::decode_json_value);
  if (!value) return base::fail(value.error().display());
  if (value->is_object()) {
    const auto it = value->find("model");
    if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      (*value)["model"] = std::string(model);
    }
  }
  return base::write_json_value(*value);
}

std::string chat_completions_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  if (base_url.ends_with("/chat/completions")) return std::string(base_url);
  return std::string(base_url) + "/chat/completions";
}

std::string build_chat_completion(std::string_view model, std::string_view content,
                                  const ChatUsageCounts& usage) {
  const std::int64_t now = base::now_unix_millis();
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.key("id");
  w.string("cmpl-" + std::to_string(now < 0 ? 0 : now));
  w.key("object");
  w.string("chat.completion");
  w.key("model");
  w.string(model);
  w.key("choices");
  w.begin_array();
  w.begin_object();
  w.key("index");
  w.unsigned_number(0);
  w.key("message");
  w.begin_object();
  w.key("role");
  w.string("assistant");
  w.key("content");
  w.string(content);
  w.end_object();
  w.key("finish_reason");
  w.string("stop");
  w.end_object();
  w.end_array();
  w.key("usage");
  w.begin_object();
  w.key("prompt_tokens");
  w.unsigned_number(usage.prompt_tokens);
  w.key("completion_tokens");
  w.unsigned_number(usage.completion_tokens);
  w.key("total_tokens");
  w.unsigned_number(usage.total_tokens);
  w.end_object();
  w.end_object();
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

std::string_view http_reason_phrase(unsigned status) {
  for (const auto& row : openai_stream_detail::kReasons) {
    if (row.code == status) return row.phrase;
  }
  return kUnknownReason;
}

std::string upstream_status_text(unsigned status, std::string_view body) {
  return "上游 HTTP " + std::to_string(status) + " " + std::string(http_reason_phrase(status)) + ": " +
         truncate_chars(base::lossy_utf8(base::as_bytes(body)), openai_stream_detail::kErrorBodyChars);
}

boost::asio::awaitable<base::Status> chat_completions_stream(HttpClient& http, std::string base_url,
                                                             std::optional<std::string> api_key,
                                                             std::string body, std::string model,
                                                             base::QueueSender<ChatStreamItem> sender,
                                                             std::chrono::milliseconds silence) {
  namespace d = openai_stream_detail;
  HttpClientRequest request;
  request.method = "POST";
  request.url = chat_completions_url(base_url);
  {
    auto value = base::parse_json_text(body, base::decode_json_value);
    if (!value) co_return base::fail(value.error().display());
    if (!value->is_object()) co_return base::fail("请求体不是 JSON 对象");
    (*value)["stream"] = true;
    (*value)["stream_options"] = d::Json::object({{"include_usage", true}});
    request.body = base::write_json_value(*value);
  }
  request.headers.add("Content-Type", "application/json");
  if (api_key) request.headers.add("Authorization", "Bearer " + *api_key);
  request.timeout = std::chrono::milliseconds{0};
  request.connect_timeout = kStreamConnectTimeout;
  HttpExchange exchange = http.open(std::move(request));

  auto head = co_await d::next_event(exchange, sender, silence);
  if (!head) co_return base::fail(std::move(head.error()));
  if (!*head) co_return base::Status{};  // the receiver is gone
  const unsigned status = (*head)->status;
  if (status < 200 || status > 299) {
    std::string error_body;
    for (;;) {
      auto event = co_await d::next_event(exchange, sender, silence);
      if (!event || !*event || (*event)->kind == HttpEvent::Kind::End) break;
      error_body += (*event)->data;
      if (error_body.size() >= d::kErrorBodyBytes) break;
    }
    co_return base::fail(upstream_status_text(status, error_body));
  }

  SseLines lines;
  d::Reading reading{&sender, {}, {}, false};
  for (;;) {
    auto event = co_await d::next_event(exchange, sender, silence);
    if (!event) co_return base::fail(std::move(event.error()));
    if (!*event) co_return base::Status{};
    if ((*event)->kind == HttpEvent::Kind::End) break;
    if ((*event)->kind != HttpEvent::Kind::Data) continue;
    lines.feed((*event)->data, std::ref(reading));
    if (reading.receiver_gone) co_return base::Status{};
    if (lines.pending() > kMaxSseLineBytes) co_return base::fail(std::string(kSseLineTooLongText));
  }
  sender.push(ChatStreamItem{build_chat_completion(model, reading.answer, reading.usage), true, {}});
  co_return base::Status{};
}

}  // namespace net
