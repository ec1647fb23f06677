// Outgoing HTTP on libcurl's multi interface, driven by the runtime: any number of transfers run
// at once on one client without a thread of their own.
//
//   net::HttpClient client(executor);
//   net::HttpClientRequest request{.method = "POST", .url = url, .body = body};
//   request.headers.add("content-type", "application/json");
//   auto response = co_await client.send(std::move(request));   // Result<HttpClientResponse>
//
// A response with any status is a success; failures are transport ones (curl's own text). A
// transfer ends with ErrorKind::Timeout after `timeout`, and is cancelled with its awaiting
// coroutine (base::with_timeout or any Asio cancellation), answering ErrorKind::Cancelled.
// The client may be destroyed while transfers run: they end as cancelled.
//
// An exchange read as it arrives (open): the head (status and headers) first, then each piece of
// the body, then its end; the reader waits for each with a limit of its own:
//
//   auto exchange = client.open(std::move(request));
//   auto event = co_await exchange.next(200ms);  // Result<optional<HttpEvent>>; empty: none yet
//
// Dropping the exchange abandons the transfer (its handle leaves curl at once).
//
// A body that send() holds in memory is capped by the request's response_limit: a longer one (or
// one announced longer) ends the transfer with kind InvalidInput and response_too_large_text. The
// pieces of on_body and of an exchange are not held here; their readers keep caps of their own.
//
// Redirects are not followed unless the client's options ask for it (then only to http and https
// addresses, and an exchange's head is the final response's); no compression is asked for; curl
// takes proxies from the environment (http_proxy, https_proxy, no_proxy). A transport failure before the
// response's head is described as "error sending request for url (<url>): " and curl's text, with kind
// Timeout when curl's own time-out ended it; a failure after the head is curl's text alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http_types.hpp"

namespace net {

// The most body bytes send() holds in memory unless a request says otherwise.
inline constexpr std::size_t kDefaultResponseLimit = std::size_t{64} << 20;

// "响应体超过 {limit} 字节上限"
std::string response_too_large_text(std::size_t limit);

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // The whole transfer; zero for none.
  std::chrono::milliseconds timeout{0};
  // Connecting alone; the client's when not set.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Names answered without a lookup, as curl's resolve list: "host:port:address[,address…]"
  // (IPv6 addresses in brackets). The transfer connects only to these addresses for that name.
  std::vector<std::string> resolve;
  // When set, each piece of the response body goes here as it arrives, and the response's
  // body stays empty. Called on the client's strand.
  std::function<void(std::string_view piece)> on_body;
  // The most bytes of the body that send() holds (not used with on_body or by open()).
  std::size_t response_limit = kDefaultResponseLimit;
  // How many redirects this request follows, in place of the client's max_redirects.
  std::optional<long> max_redirects;
};

// What a client applies to every request it sends.
struct HttpClientOptions {
  // Sent as User-Agent when the request names none; empty: no such header is added.
  std::string user_agent;
  // The whole transfer of a request whose own `timeout` is zero; zero for none.
  std::chrono::milliseconds timeout{0};
  // Connecting, for a request that sets no time of its own.
  std::chrono::milliseconds connect_timeout{10000};
  // How many redirects a request follows; past that it fails with curl's text. Zero: a redirect is
  // the response (its 3xx status and Location header reach the caller).
  long max_redirects = 0;
};

struct HttpClientResponse {
  unsigned status = 0;
  HttpHeaders headers;  // of the final response
  std::string body;
};

// One step of an exchange read as it arrives.
struct HttpEvent {
  enum class Kind { Head, Data, End };
  Kind kind = Kind::End;
  unsigned status = 0;  // Head
  HttpHeaders headers;  // Head
  std::string data;     // Data: the next piece of the body
};

class HttpClient;

class HttpExchange {
 public:
  HttpExchange(HttpExchange&& other) noexcept;
  HttpExchange& operator=(HttpExchange&& other) noexcept;
  ~HttpExchange();

  // The next event, waiting at most `wait`; empty when `wait` passed first (the transfer goes
  // on). After the end or a failure every call answers the same again. Called by one reader at a
  // time.
  boost::asio::awaitable<base::Result<std::optional<HttpEvent>>> next(std::chrono::milliseconds wait);

  struct Queue;

 private:
  friend class HttpClient;
  HttpExchange() = default;
  std::shared_ptr<Queue> queue_;
  std::function<void()> abandon_;
};

class HttpClient {
 public:
  // No default argument: GCC 12 mishandles a temporary with a destructor made in a coroutine's
  // full-expression, which is where clients are often made.
  explicit HttpClient(boost::asio::any_io_executor executor);
  HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::awaitable<base::Result<HttpClientResponse>> send(HttpClientRequest request);

  // Starts the transfer at once; `on_body` of the request is not used.
  HttpExchange open(HttpClientRequest request);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
