/*
 * Downloads one index as a coroutine that pulls events from an HTTP exchange. The URL is checked
 * before any request is opened; the head event then settles status and declared size, and data
 * events are gathered under the size bound. The text is returned only once the exchange has
 * finished and the whole body has proved to be UTF-8.
 */
#include "agent/app/market/market_fetch.hpp"

#include <charconv>
#include <chrono>

#include "agent/app/market/market_sources.hpp"
#include "base/utf8.hpp"
#include "net/http_client.hpp"
#include "net/openai_stream.hpp"

namespace agent::app::market_fetch_detail {

// How long one wait for the next piece lasts; the client's own 20 s limit ends a stalled transfer.
inline constexpr std::chrono::milliseconds kPieceWait{1000};
// A modest first reservation, not the declared length, so memory grows with the bytes that really
// arrive.
inline constexpr std::size_t kInitialCapacity = 65536;

// None for a header that is absent, out of range or not wholly digits: `12, 12` stops at the comma
// and is rejected. The running count then bounds the body alone.
std::optional<std::uint64_t> declared_length(const net::HttpHeaders& headers) {
  const auto value = headers.find("content-length");
  if (!value) return std::nullopt;
  const std::string_view text = base::trim_unicode_space(*value);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

}  // namespace agent::app::market_fetch_detail

namespace agent::app {

// `url` is taken by value so that it outlives the suspensions; `client` is a reference and must
// outlive the awaited call.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_market_manifest(net::HttpClient& client,
                                                                                      std::string url) {
  namespace d = market_fetch_detail;
  if (auto refused = check_market_url(url); !refused) co_return std::unexpected(refused.error());
  net::HttpClientRequest request;
  request.url = std::string(base::trim_unicode_space(url));
  net::HttpExchange exchange = client.open(std::move(request));

  bool have_head = false;
  std::string body;
  while (true) {
    auto event = co_await exchange.next(d::kPieceWait);
    if (!event) {
      co_return std::unexpected((have_head ? "读取失败：" : "请求失败：") + event.error().message);
    }
    // No error and no event means only that this wait ran out, so the loop asks again.
    if (!event->has_value()) continue;
    net::HttpEvent& step = **event;
    if (step.kind == net::HttpEvent::Kind::Head) {
      have_head = true;
      if (step.status < 200 || step.status > 299) {
        co_return std::unexpected("HTTP " + std::to_string(step.status) + " " +
                                  std::string(net::http_reason_phrase(step.status)));
      }
      const auto length = d::declared_length(step.headers);
      // The bound itself, 10485760 bytes, is allowed. The message divides rounding down: 12582912
      // bytes reads as 12MB.
      if (length && *length > kMaxMarketIndexBytes) {
        co_return std::unexpected("清单 " + std::to_string(*length / 1048576) + "MB 超过 10MB 上限");
      }
      body.reserve(d::kInitialCapacity);
      continue;
    }
    if (step.kind == net::HttpEvent::Kind::Data) {
      // Tested before appending, so `body` never grows past the bound, even when no length was
      // declared.
      if (body.size() + step.data.size() > kMaxMarketIndexBytes)
        co_return std::unexpected(std::string("清单超过 10MB 上限"));
      body += step.data;
      continue;
    }
    // An event that is neither head nor data ends the transfer.
    break;
  }
  // Checked on the whole body because a multi-byte character may be split between two pieces.
  if (!base::is_valid_utf8(body)) co_return std::unexpected(std::string("清单不是 UTF-8 文本"));
  co_return body;
}

}  // namespace agent::app
