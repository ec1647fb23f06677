// What the HTTP server decides from a request's head alone: the route that takes it, the Host and
// cross-origin screens and the head screen, and the answers the cross-origin layers give by
// themselves. Private to the server's sources in this folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.hpp"
#include "net/http_types.hpp"

namespace net::http_server_detail {

class RequestGate {
 public:
  // Both outlive the gate (the server holds them beside it).
  RequestGate(const Router& router, const HttpServerOptions& options) : router_(router), options_(options) {}

  // What the routes make of a request: the route that takes it, else the methods of the routes
  // on its path. Looked up once per request, from its head.
  struct Routed {
    const Router::Route* route = nullptr;
    std::string allowed;
  };
  Routed route_of(const HttpRequest& head) const;

  // The answer to a request refused on its head alone, with the cross-origin headers; nothing for
  // one that goes on to its body.
  std::optional<HttpResponse> refuse_head(const HttpRequest& head, const Routed& routed) const;

  // A preflight the permissive cross-origin layer answers by itself, before any screen.
  bool open_preflight_of(const HttpRequest& request) const;

  // For a request whose head refuse_head() let pass: the answer of a cross-origin layer to its
  // preflight, else nothing (a route or the 404/405 answers it). `origin` as accepted_origin().
  std::optional<HttpResponse> preflight_answer(const HttpRequest& request, std::string_view origin) const;

  // The Origin of a request that may be served: empty without one (or without the layer);
  // nothing when the layer refuses it.
  std::optional<std::string> accepted_origin(const HttpHeaders& headers) const;

  // `origin`: the request's Origin when the cross-origin layer accepted it, else empty.
  void add_cors(HttpResponse& response, std::string_view origin) const;

 private:
  bool route_takes(const Router::Route& route, std::string_view method) const;
  // The answer of the Host and Origin screens to a request they refuse.
  std::optional<HttpResponse> screen(const HttpRequest& request) const;

  const Router& router_;
  const HttpServerOptions& options_;
};

}  // namespace net::http_server_detail
