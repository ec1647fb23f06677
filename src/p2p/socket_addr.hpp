// An IP socket address (address and port) without the socket library in sight.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace p2p {

struct SocketAddr {
  // IPv4 addresses use the first 4 bytes; the rest stay zero.
  std::array<std::uint8_t, 16> ip{};
  bool v6 = false;
  std::uint16_t port = 0;

  static SocketAddr v4_addr(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddr v6_addr(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);

  // "192.0.2.1:443" or "[2001:db8::1]:443"; nothing for any other text.
  static std::optional<SocketAddr> parse(std::string_view text);

  // The address alone, without the port: "192.0.2.1" or "2001:db8::1".
  std::string ip_text() const;
  // The form parse reads.
  std::string to_string() const;

  bool is_loopback() const;

  auto operator<=>(const SocketAddr&) const = default;
};

}  // namespace p2p
