#include "net/socket_address.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace net {

namespace socket_address_detail {

constexpr const char* kBadSyntax = "invalid socket address syntax";

bool parse_port(std::string_view digits, std::uint16_t& port) {
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace socket_address_detail

std::string SocketAddress::text() const { return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port); }

bool SocketAddress::is_loopback() const {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  return !ec && address.is_loopback();
}

base::Result<SocketAddress> parse_socket_address(std::string_view text) {
  namespace d = socket_address_detail;
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return base::fail(d::kBadSyntax, base::ErrorKind::InvalidInput);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::fail(d::kBadSyntax, base::ErrorKind::InvalidInput);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!d::parse_port(port, out.port)) return base::fail(d::kBadSyntax, base::ErrorKind::InvalidInput);
  boost::system::error_code ec;
  if (out.v6) {
    if (host.find('%') != std::string_view::npos)
      return base::fail(d::kBadSyntax, base::ErrorKind::InvalidInput);
    const auto address = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return base::fail(d::kBadSyntax, base::ErrorKind::InvalidInput);
    out.ip = address.to_string();
  } else {
    // Four decimal parts, each 0..255 without leading zeros.
    int parts = 0;
    std::size_t start = 0;
    while (true) {
      const auto dot = host.find('.', start);
      const std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
        return base::fail(d::kBadSyntax, base::ErrorKind::InvalidInput);
      }
      for (char c : part) {
        if (c < '0' || c > '9') return base::fail(d::kBadSyntax, base::ErrorKind::InvalidInput);
      }
      if (std::stoi(std::string(part)) > 255) return base::fail(d::kBadSyntax, base::ErrorKind::InvalidInput);
      ++parts;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (parts != 4) return base::fail(d::kBadSyntax, base::ErrorKind::InvalidInput);
    out.ip = std::string(host);
  }
  return out;
}

}  // namespace net
