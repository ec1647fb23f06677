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

struct HttpRequest {
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // path and query as sent
  std::string path;    // the target before any '?'
  HttpHeaders headers;
  std::string body;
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
