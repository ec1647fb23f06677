/*
 * Decides what can be settled from a request's head: which route takes it, whether it is refused
 * before its body is read, and whether a cross-origin layer answers it. The caller runs route_of()
 * first and hands its result to refuse_head(); a request that passes goes on to
 * preflight_answer(), and add_cors() completes the answers that routes give. The gate holds no
 * mutable state of its own, only references to the router and options.
 */
#include "net/http_request_gate.hpp"

#include <algorithm>
#include <vector>

namespace net::http_server_detail {

namespace {

constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

bool path_matches(std::string_view route, std::string_view path) {
  if (route.ends_with('*')) return path.starts_with(route.substr(0, route.size() - 1));
  return route == path;
}

HttpResponse open_preflight() {
  HttpResponse out = HttpResponse::empty(200);
  out.headers.set("vary", kVary);
  out.headers.set("access-control-allow-origin", "*");
  out.headers.set("access-control-allow-methods", "*");
  out.headers.set("access-control-allow-headers", "*");
  return out;
}

// The answer to a request that announces a body no route takes: 404 or 405; nothing when a route
// takes the method on that path (or the request has no body).
std::optional<HttpResponse> refuse_unrouted_body(const HttpRequest& head, const RequestGate::Routed& routed) {
  // Without an announced body there is nothing to save by refusing early, so the request goes on
  // and gets its 404 or 405 later.
  if (!announces_body(head.headers) || routed.route != nullptr) return std::nullopt;
  HttpResponse refused = HttpResponse::empty(routed.allowed.empty() ? 404 : 405);
  if (!routed.allowed.empty()) refused.headers.set("allow", routed.allowed);
  return refused;
}

}  // namespace

// Registration order decides between routes: a GET route added before a HEAD route on the same
// path takes HEAD when head_through_get is set.
bool RequestGate::route_takes(const Router::Route& route, std::string_view method) const {
  return route.method == method || route.method == "*" ||
         (options_.head_through_get && method == "HEAD" && route.method == "GET");
}

RequestGate::Routed RequestGate::route_of(const HttpRequest& head) const {
  Routed out;
  for (const auto& route : router_.routes()) {
    if (!path_matches(route.path, head.path)) continue;
    if (route_takes(route, head.method)) {
      // Points into the router's vector, so no route may be added while a Routed is in use.
      // `allowed` may already hold methods of earlier routes: test `route` first.
      out.route = &route;
      break;
    }
    out.allowed += (out.allowed.empty() ? "" : ",") + route.method;
  }
  return out;
}

void RequestGate::add_cors(HttpResponse& response, std::string_view origin) const {
  if (options_.open_cors) {
    response.headers.set("vary", kVary);
    response.headers.set("access-control-allow-origin", "*");
    response.headers.set("access-control-expose-headers", "*");
    return;
  }
  if (!options_.origin_allowed) return;
  // Set even without an Origin, since a cache must not reuse that answer for a request that has
  // one.
  response.headers.set("vary", kVary);
  if (origin.empty()) return;
  response.headers.set("access-control-allow-origin", std::string(origin));
  response.headers.set("access-control-expose-headers", "*");
}

// Three outcomes: nullopt is a refusal, an empty string means no origin to name, anything else is
// the accepted origin. Callers must not take empty for refused.
std::optional<std::string> RequestGate::accepted_origin(const HttpHeaders& headers) const {
  if (!options_.origin_allowed) return std::string();
  const auto origin = headers.find("origin");
  if (!origin) return std::string();
  if (!options_.origin_allowed(*origin)) return std::nullopt;
  return std::string(*origin);
}

std::optional<HttpResponse> RequestGate::screen(const HttpRequest& request) const {
  if (options_.host_allowed) {
    const auto host = request.headers.find("host");
    if (!host || !options_.host_allowed(*host)) return HttpResponse::text(403, "host not allowed");
  }
  if (!accepted_origin(request.headers)) {
    HttpResponse refused = HttpResponse::text(403, "origin not allowed");
    add_cors(refused, {});
    return refused;
  }
  return std::nullopt;
}

bool RequestGate::open_preflight_of(const HttpRequest& request) const {
  return options_.open_cors && request.method == "OPTIONS" &&
         request.headers.find("access-control-request-method").has_value();
}

std::optional<HttpResponse> RequestGate::refuse_head(const HttpRequest& head, const Routed& routed) const {
  // Must precede screen(), or the Host check could refuse a preflight the permissive layer
  // answers.
  if (open_preflight_of(head)) return std::nullopt;
  if (auto refused = screen(head)) return refused;
  std::optional<HttpResponse> refused;
  if (options_.screen_head) refused = options_.screen_head(head);
  // Comes last, so an answer from screen_head wins over 404 or 405.
  if (!refused) refused = refuse_unrouted_body(head, routed);
  if (refused) add_cors(*refused, accepted_origin(head.headers).value_or(""));
  return refused;
}

std::optional<HttpResponse> RequestGate::preflight_answer(const HttpRequest& request,
                                                          std::string_view origin) const {
  if (open_preflight_of(request)) return open_preflight();
  if (origin.empty() || request.method != "OPTIONS" ||
      !request.headers.find("access-control-request-method")) {
    return std::nullopt;
  }
  std::vector<std::string_view> seen;
  std::string methods;
  for (const auto& route : router_.routes()) {
    if (!path_matches(route.path, request.path)) continue;
    // Routes with GET, POST and GET again on one path give "GET, POST". The views in `seen` refer
    // to the router's own strings, which outlive this call.
    if (std::ranges::find(seen, route.method) != seen.end()) continue;
    seen.push_back(route.method);
    methods += (methods.empty() ? "" : ", ") + route.method;
  }
  HttpResponse out = HttpResponse::empty(200);
  add_cors(out, origin);
  out.headers.set("access-control-allow-methods", methods);
  if (const auto asked = request.headers.find("access-control-request-headers")) {
    out.headers.set("access-control-allow-headers", std::string(*asked));
  }
  return out;
}

}  // namespace net::http_server_detail
