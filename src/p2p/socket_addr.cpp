/*
 * Converts between the byte form of a socket address and its text, leaning on Boost.Asio for the
 * address grammar so that the header needs none of it. Parsing splits off the port, has Asio read
 * the host, and builds the value through the two factories. Printing and the loopback test go the
 * other way, through to_address.
 */
#include "p2p/socket_addr.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace p2p {

namespace socket_addr_detail {

namespace ip = boost::asio::ip;

ip::address to_address(const SocketAddr& a) {
  if (!a.v6) return ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
  return ip::address_v6(a.ip);
}

// Up to five digits, so the value fits an unsigned and 99999 reaches the range check. from_chars
// takes no sign or space and must consume the whole text: "443" passes, "+443", "44x" and "65536"
// do not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace socket_addr_detail

SocketAddr SocketAddr::v4_addr(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddr a;
  // Fills 4 of the 16 bytes; the others keep their zero, so equal IPv4 addresses compare equal.
  std::copy(octets.begin(), octets.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6_addr(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
  SocketAddr a;
  a.ip = bytes;
  a.v6 = true;
  a.port = port;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  using namespace socket_addr_detail;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // For "[::1]:443" the bracket closes at index 4 and the colon must follow at 5, giving host
    // "::1" and port "443".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code ec;
    const auto addr = ip::make_address_v6(std::string(host), ec);
    const auto p = parse_port(port);
    // SocketAddr has no field for a scope id, so an address with a non-zero one is refused instead
    // of losing it.
    if (ec || !p || addr.scope_id() != 0) return std::nullopt;
    return v6_addr(addr.to_bytes(), *p);
  }
  // An IPv6 address without brackets ends up here too: "::1:443" splits into "::1" and "443", and
  // the IPv4 parser refuses the host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  boost::system::error_code ec;
  const auto addr = ip::make_address_v4(std::string(host), ec);
  const auto p = parse_port(port);
  if (ec || !p) return std::nullopt;
  return v4_addr(addr.to_bytes(), *p);
}

std::string SocketAddr::ip_text() const { return socket_addr_detail::to_address(*this).to_string(); }

std::string SocketAddr::to_string() const {
  const std::string host = ip_text();
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool SocketAddr::is_loopback() const { return socket_addr_detail::to_address(*this).is_loopback(); }

}  // namespace p2p
