// Socket addresses as people write them: "127.0.0.1:18081" or "[::1]:18081".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace net {

struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // "ip:port", the IPv6 address in brackets.
  std::string text() const;
  bool is_loopback() const;
};

// An IPv4 address and port, or a bracketed IPv6 address and port, exactly as written (no white
// space, no host names); fails with "invalid socket address syntax".
base::Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace net
