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
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_types.hpp"

namespace net {

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // The whole transfer; zero for none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10000};
  // When set, each piece of the response body goes here as it arrives, and the response's
  // body stays empty. Called on the client's strand.
  std::function<void(std::string_view piece)> on_body;
};

struct HttpClientResponse {
  unsigned status = 0;
  HttpHeaders headers;  // of the final response
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(boost::asio::any_io_executor executor);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::awaitable<base::Result<HttpClientResponse>> send(HttpClientRequest request);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
