// Our own small HTTP types: what the server hands to a route and what a route answers, and the
// header list shared with the client. Beast stays inside src/net's sources.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace net {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Header fields in the order they came or were added; names compare without regard to case.
class HttpHeaders {
 public:
  // The first field named `name`.
  std::optional<std::string_view> find(std::string_view name) const;
  // Replaces every field named `name` by one.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  const std::vector<HttpHeader>& fields() const { return fields_; }

 private:
  std::vector<HttpHeader> fields_;
};

bool header_name_equals(std::string_view a, std::string_view b);

// Whether a request's head announces a body: chunked, or a Content-Length other than 0.
bool announces_body(const HttpHeaders& headers);

// Each call gives the next piece of a request's body as it arrives (never an empty one), nothing
// once the body is over; a failure when the connection failed, its deadline passed or the body
// went past the server's limit: the server then answers or closes by itself.
using RequestBodyPieces = std::function<boost::asio::awaitable<base::Result<std::optional<std::string>>>()>;

struct HttpRequest {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // path and query as sent
  std::string path;    // the target before any '?'
  HttpHeaders headers;
  std::string body;
  // Set, with `body` left empty, for a route added by Router::add_streamed; callable only while
  // the route's handler runs.
  RequestBodyPieces body_pieces;
};

// Each call gives the next piece of a streamed body; nothing once it is over.
using BodyPieces = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body is sent in chunks as they come and `body` is not used.
  BodyPieces pieces;

  static HttpResponse text(unsigned status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse json(unsigned status, std::string body);
  static HttpResponse empty(unsigned status);
};

}  // namespace net
