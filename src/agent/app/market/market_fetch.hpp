// Downloading one market index text from a source's URL, with the URL rule, the 10 MiB bound (on
// the declared length before any body byte, then on the bytes held while reading) and the UTF-8
// check. Redirects are answers, not followed: the market client is built without them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>

namespace net {
class HttpClient;
}

namespace agent::app {

inline constexpr std::size_t kMaxMarketIndexBytes = std::size_t{10} << 20;

// The text as received, or the user's message: the URL rule's refusal, "请求失败：<why>" before a
// response, "HTTP <code> <reason>" for a status outside 2xx, "清单 <n>MB 超过 10MB 上限" for a
// declared length past the bound, "读取失败：<why>", "清单超过 10MB 上限", "清单不是 UTF-8 文本".
// `client` is the market's shared client (its agent, time-outs and no redirects).
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_market_manifest(net::HttpClient& client,
                                                                                      std::string url);

}  // namespace agent::app
