// Which URLs the agent's network tools may open, and the HTTP client they open them with.
//
// With private access allowed (the default) the guard checks the scheme and keeps the cloud
// metadata endpoints out; strict mode (ZEL_AGENT_NET_ALLOW_PRIVATE=0/no/off/false) also refuses
// loopback, private, link-local, site-local, multicast and other internal addresses and local
// names. The metadata endpoints (their addresses, and the names "metadata" and
// "metadata.google.internal") are refused in every mode. A name is judged without its trailing
// dot, and an IPv6 address that carries an IPv4 address (mapped, compatible, NAT64, 6to4) is judged
// as that IPv4 address. In both modes admit() resolves a name and refuses it when any of its
// addresses is refused (a metadata address in either mode, an internal one in strict mode), and
// the request is pinned to the checked addresses, so a second lookup cannot lead it elsewhere;
// behind a configured proxy the proxy resolves and the name alone is judged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace agent {

struct NetAddress {
  bool v6 = false;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  static NetAddress from_v4(std::uint32_t a) { return {false, a, {}}; }
  static NetAddress from_v6(const std::array<std::uint16_t, 8>& a) { return {true, 0, a}; }
  std::string text() const;  // dotted decimal, or the IPv6 form without brackets
};

// False only when ZEL_AGENT_NET_ALLOW_PRIVATE is "0", "no", "off" or "false" (trimmed, any case).
bool net_allow_private();

// True when strict mode refuses the address (an IPv6 form of an IPv4 address as that address):
// besides the private and reserved ranges, IPv4 multicast 224.0.0.0/4, and IPv6 unique-local,
// link-local, site-local (fec0::/10) and multicast (ff00::/8).
bool is_internal_address(const NetAddress& address);
// The cloud metadata and credential addresses, refused in every mode: 169.254.169.254,
// 169.254.170.2, 169.254.170.23, 100.100.100.200 and 192.0.0.192 (in every IPv6 form that carries
// them), fd00:ec2::254 and fd00:ec2::23.
bool is_metadata_address(const NetAddress& address);
// The instance-metadata service's names, refused in every mode (compared without case and
// without the trailing dot).
inline constexpr std::string_view kMetadataHostNames[] = {"metadata.google.internal", "metadata"};

// The URL parsed, or the message for the model.
base::Result<net::Url> check_host_allowed(std::string_view text, bool allow_private);
// Also takes an absolute local path or a "file" URL and answers a "file" URL for it; refuses one
// that reaches the application's secret stores (app_places.hpp).
base::Result<net::Url> check_fetch_url(std::string_view input, bool allow_private);

// The refusal when the address a browser's page stands at (its location, after the page's own
// navigation) is a "file" URL reaching one of the application's secret stores; nothing otherwise.
std::optional<std::string> local_page_refusal(std::string_view href);

// "Mozilla/5.0 (compatible; zel-agent/1.0; +<project URL>)"
extern const std::string kAgentUserAgent;

// A URL that passed the guard, with the addresses its request must connect to (curl's resolve
// list; empty when the name is left to the system or the proxy).
struct GuardedTarget {
  net::Url url;
  std::vector<std::string> pins;
};

// The guard of one tool: its mode, and (for tests) the name lookup, the judgement of an address
// and port, and whether a proxy serves a URL.
class NetGuard {
 public:
  using Resolver = std::function<boost::asio::awaitable<base::Result<std::vector<NetAddress>>>(
      std::string host, std::uint16_t port)>;
  using Judge = std::function<bool(const NetAddress& address, std::uint16_t port)>;
  using ProxyCheck = std::function<bool(const net::Url& url)>;

  explicit NetGuard(bool allow_private);
  NetGuard(bool allow_private, Resolver resolver, Judge judge, ProxyCheck proxied);

  bool allow_private() const { return allow_private_; }
  // check_host_allowed with this guard's judgement; then the lookup of a name and its pins.
  boost::asio::awaitable<base::Result<GuardedTarget>> admit(std::string_view url_text) const;
  // check_host_allowed with this guard's mode and judgement, without a lookup.
  base::Result<net::Url> check(std::string_view text) const;
  // A connection this process opens for the browser. In strict mode local names and the metadata
  // names are refused, and a name is resolved and refused when any of its addresses is internal
  // or metadata; with private access allowed only the metadata names and addresses are refused
  // (a name is still resolved and judged). Answers the checked addresses to connect to.
  boost::asio::awaitable<base::Result<std::vector<NetAddress>>> resolve_checked(std::string host,
                                                                                std::uint16_t port) const;

 private:
  bool allow_private_;
  Resolver resolver_;
  Judge judge_;
  ProxyCheck proxied_;
};

// Whether the environment's proxy settings (as curl reads them) send this URL through a proxy.
bool url_uses_proxy(const net::Url& url);

// A client of the agent's network tools: a total time-out per request, the agent's user agent,
// no redirects followed, no compression, the system proxy and verified TLS.
class NetHttpClient {
 public:
  NetHttpClient(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout);
  // A GET of `target`, read as it arrives; `headers` come after the client's own.
  net::HttpExchange open_get(const GuardedTarget& target, net::HttpHeaders headers = {});
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<net::HttpClient> client_;
  std::chrono::milliseconds timeout_;
};

std::unique_ptr<NetHttpClient> net_http_client(boost::asio::any_io_executor executor,
                                               std::uint64_t timeout_ms);

}  // namespace agent
