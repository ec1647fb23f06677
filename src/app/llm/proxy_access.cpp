/*
 * Decides from the Host and Origin texts alone whether a request may use a local proxy. Both
 * checks lower-case the text, split it into name and port with split_host and compare the name
 * with a fixed set of loopback names; no name is ever resolved.
 */
#include "app/llm/proxy_access.hpp"

#include <algorithm>
#include <optional>

namespace app::llm {

namespace proxy_access_detail {

// Changes only A to Z, whatever the locale; other bytes, UTF-8 included, pass unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct HostPort {
  std::string name;  // lower case, IPv6 without brackets
  std::string port;  // the digits as written; empty when none was given
};

// "name[:port]" or "[v6][:port]"; nothing when the text is not of that form.
std::optional<HostPort> split_host(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = ascii_lower(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1" gives an empty
    // name.
    const auto colon = text.find(':');
    out.name = ascii_lower(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    // A colon must be followed by digits only: "localhost:" and "localhost:80/x" are refused.
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    out.port = std::string(rest.substr(1));
    if (!std::ranges::all_of(out.port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  }
  if (out.name.empty()) return std::nullopt;
  return out;
}

bool loopback_name(std::string_view name) {
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

std::string normal_origin(std::string_view origin) {
  std::string out = ascii_lower(origin);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace proxy_access_detail

bool proxy_host_allowed(std::string_view host, const net::SocketAddress& listen) {
  namespace d = proxy_access_detail;
  const auto parts = d::split_host(host);
  // Ports compare as text. With port 8080, "localhost:8080" passes, while "localhost" and
  // "localhost:08080" do not.
  if (!parts || parts->port != std::to_string(listen.port)) return false;
  if (d::loopback_name(parts->name)) return true;
  // Beyond loopback the clients name the machine by its address; a name could be anyone's.
  return !listen.is_loopback() && net::parse_socket_address(host).has_value();
}

bool proxy_origin_allowed(std::string_view origin, const std::vector<std::string>& listed) {
  namespace d = proxy_access_detail;
  const std::string normal = d::normal_origin(origin);
  if (std::ranges::any_of(listed, [&](const std::string& l) { return d::normal_origin(l) == normal; })) {
    return true;
  }
  std::string_view rest = normal;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  const auto parts = d::split_host(rest);
  // The whole name must match, so "localhost.example" is refused although it begins with a
  // loopback name.
  return parts && d::loopback_name(parts->name);
}

}  // namespace app::llm
