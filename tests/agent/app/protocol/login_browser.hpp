// What the connector log-in tests do as the browser: one plain GET that follows no redirect, and the
// name/value pairs of a link's query.
#pragma once

#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace agent::app::login_browser {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline std::string value_of(const Pairs& pairs, const std::string& name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return {};
}

inline Pairs query_of(const std::string& url) {
  auto parsed = net::parse_url(url);
  return parsed && parsed->query ? net::form_urldecode(*parsed->query) : Pairs{};
}

// One plain GET on `executor` that follows no redirect, started: its response (an empty one if it
// failed) once the other side answered. The log-in's redirect is answered only when the log-in ended.
inline std::future<net::HttpClientResponse> start_get(const base::Executor& executor,
                                                      const std::string& url) {
  return boost::asio::co_spawn(
      executor,
      [url]() -> boost::asio::awaitable<net::HttpClientResponse> {
        net::HttpClient client(co_await boost::asio::this_coro::executor);
        net::HttpClientRequest request;
        request.url = url;
        auto response = co_await client.send(std::move(request));
        co_return response ? *response : net::HttpClientResponse{};
      },
      boost::asio::use_future);
}

// The same GET, waited for.
inline net::HttpClientResponse get(const base::Executor& executor, const std::string& url) {
  return start_get(executor, url).get();
}

}  // namespace agent::app::login_browser
