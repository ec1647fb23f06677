/*
 * Judges requests by their header text and the server's token, keeping no state between calls.
 * check_workbench_token tries the bearer header first, then the referer and the cookie, and those
 * two count only together with the origin check. The referer check and query_proves_token share
 * one query scanner, so both match a token by the same rule. The three token headers are read
 * through visible_header, where a missing or unprintable value becomes no proof at all.
 */
#include "app/agent_host/workbench_gate.hpp"

#include <string>

#include "shell/bridge_policy.hpp"

namespace app::agent_host {

namespace workbench_gate_detail {

// Equal texts, in time that depends on their lengths only.
bool same_text(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered with OR and judged once after the loop; leaving at the first
    // mismatch would make the time depend on how many leading bytes agree.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool all_digits(std::string_view text) {
  // Without this, "localhost:" with nothing after the colon would count as having a port.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of the first header `name` when it is visible ASCII.
std::optional<std::string_view> visible_header(const net::HttpHeaders& headers, std::string_view name) {
  auto value = headers.find(name);
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return value;
}

bool bearer_admits(std::string_view token, const net::HttpHeaders& headers) {
  constexpr std::string_view kBearer = "Bearer ";
  auto value = visible_header(headers, "authorization");
  // For a four-byte token the value must be 11 bytes, 7 for the prefix and 4 for the token, so
  // extra text on either side is refused.
  if (!value || value->size() != token.size() + kBearer.size() || !value->starts_with(kBearer)) return false;
  return same_text(value->substr(kBearer.size()), token);
}

// A piece of the query of `address` (split at "&", nothing decoded) exactly "t=" and the token.
bool query_holds_token(std::string_view token, std::string_view address) {
  if (token.empty() || !is_visible_ascii(address)) return false;
  const std::size_t question = address.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = address.substr(question + 1);
  bool admitted = false;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // With token "abc", the query "a=1&t=abc" gives the pieces "a=1" and "t=abc"; only the second
    // has the needed 3 + 2 bytes.
    if (piece.size() == token.size() + 2 && piece.starts_with("t=")) {
      // The comparison stands left of ||, so it still runs after an earlier piece has matched.
      admitted = same_text(piece.substr(2), token) || admitted;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return admitted;
}

bool referer_admits(std::string_view token, const net::HttpHeaders& headers) {
  auto value = visible_header(headers, "referer");
  return value && query_holds_token(token, *value);
}

bool cookie_admits(std::string_view token, const net::HttpHeaders& headers) {
  constexpr std::string_view kName = "zelt=";
  auto value = visible_header(headers, "cookie");
  if (!value) return false;
  const std::size_t length = kName.size() + token.size();
  bool admitted = false;
  for (std::size_t at = value->find(kName); at != std::string_view::npos; at = value->find(kName, at + 1)) {
    // Later finds leave even less room, so the search ends here. With token "abcd" the length is
    // 9, and "x=1; zelt=abcd" has exactly 14 - 5 = 9 bytes left.
    if (value->size() - at < length) break;
    admitted = same_text(value->substr(at + kName.size(), token.size()), token) || admitted;
  }
  return admitted;
}

}  // namespace workbench_gate_detail

bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

bool is_local_host(const net::HttpHeaders& headers) {
  auto host = headers.find("host");
  if (!host || !is_visible_ascii(*host)) return false;
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (*host == name) return true;
    // The byte right after the name must be a colon: "localhost:8080" passes, while
    // "localhost.example" is refused although it starts with the name.
    if (host->starts_with(name) && host->size() > name.size() && (*host)[name.size()] == ':' &&
        workbench_gate_detail::all_digits(host->substr(name.size() + 1))) {
      return true;
    }
  }
  return false;
}

bool check_workbench_token(std::string_view token, const net::HttpHeaders& headers, std::uint16_t port) {
  namespace d = workbench_gate_detail;
  if (token.empty() || d::bearer_admits(token, headers)) return true;
  return (d::referer_admits(token, headers) || d::cookie_admits(token, headers)) &&
         origin_allowed_without_token(headers, port);
}

bool query_proves_token(std::string_view token, std::string_view target) {
  return workbench_gate_detail::query_holds_token(token, target);
}

bool origin_allowed_without_token(const net::HttpHeaders& headers, std::uint16_t port) {
  auto origin = headers.find("origin");
  if (!origin) return true;
  const std::string suffix = ":" + std::to_string(port);
  return *origin == "http://127.0.0.1" + suffix || *origin == "http://localhost" + suffix ||
         *origin == shell::kAppOrigin;
}

}  // namespace app::agent_host
