// URLs as browsers read them: parsing (with relative resolution against a base), the fields a
// browser's URL object shows, absolute file-system paths as "file" URLs and the
// application/x-www-form-urlencoded serializer.
//
//   auto url = net::parse_url("HTTP://0x7f.1:80/a/../b?q#f");  // http://127.0.0.1/b?q#f
//   auto next = net::parse_url("../c", &*url);                  // relative resolution
//
// Special schemes (http, https, ws, wss, ftp, file) get hosts (IPv4 in every notation, IPv6,
// names through IDNA), default ports dropped and dot segments resolved; other schemes keep an
// opaque host or an opaque path (mailto:, about:blank, data:). Failures carry the parser's text
// ("relative URL without a base", "invalid IPv4 address", …).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace net {

enum class UrlHostKind { None, Empty, Domain, Opaque, Ipv4, Ipv6 };

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  UrlHostKind host_kind = UrlHostKind::None;
  std::string host_name;  // Domain or Opaque: the serialised name
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  bool opaque_path = false;
  std::string path_text;          // the opaque path
  std::vector<std::string> path;  // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  bool has_host() const { return host_kind != UrlHostKind::None; }

  std::string href() const;      // the whole serialisation
  std::string protocol() const;  // "https:"
  std::string host() const;      // host name and ":port"
  std::string hostname() const;  // an IPv6 address in brackets
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?…"
  std::string hash() const;    // "" or "#…"
};

// `base` may be absent: then `input` must be absolute.
base::Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// An absolute path ("/home/a/b c.html") as a "file" URL ("file:///home/a/b%20c.html").
base::Result<Url> file_url_from_path(std::string_view path);

// The IPv4 address in dotted decimal, and the IPv6 address in its shortest form (no brackets).
std::string format_ipv4(std::uint32_t address);
std::string format_ipv6(const std::array<std::uint16_t, 8>& address);

// name=value pairs joined by "&", each byte outside the letters, digits and "*-._" as %XX, and a
// space as "+".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The application/x-www-form-urlencoded parser: "&"-separated pairs (empty ones skipped), split
// at the first "=", "+" as a space, %XX as a byte, the bytes then read as UTF-8 (invalid → U+FFFD).
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view input);

}  // namespace net
