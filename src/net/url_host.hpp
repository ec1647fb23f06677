// The host part of the URL parser: IPv4 in every notation, IPv6, names through IDNA, opaque
// hosts of other schemes. Used by url.cpp only.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "net/url.hpp"

namespace net {

namespace url_chars {
inline bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(unsigned char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace url_chars

// Sets the host of `url` from `input` (brackets for IPv6; `not_special`: an opaque host).
base::Status parse_url_host(std::string_view input, bool not_special, Url& url);

}  // namespace net
