/*
 * Decides which URLs and hosts may be contacted and opens GET requests to them. NetGuard::check
 * judges what the URL text alone shows: the scheme, metadata names and literal addresses, and in
 * strict mode also internal literals and local names. admit adds a lookup for names that no proxy
 * serves, judges the addresses found and stores them as pins, which open_get hands to the HTTP
 * client so that the connection uses the judged addresses. resolve_checked does the same for a
 * bare host and port and returns the addresses themselves. The lookup, the address judgement and
 * the proxy test are replaceable functions held by the guard.
 */
#include "agent/web/net_guard.hpp"

#include "agent/core/app_places.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>

namespace agent {

namespace net_guard_detail {

// The casts to unsigned char matter: std::isspace and std::tolower have undefined behaviour for
// negative values, which a plain char can hold for non-ASCII bytes.
std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

// The IPv4 address an address stands for: itself, or the one an IPv6 address carries as
// IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d), NAT64 (64:ff9b::a.b.c.d) or 6to4
// (2002:aabb:ccdd::/48). A request to any of these forms reaches that IPv4 host.
std::optional<std::uint32_t> carried_v4(const NetAddress& a) {
  if (!a.v6) return a.ipv4;
  const auto& p = a.ipv6;
  const auto low = (std::uint32_t{p[6]} << 16) | p[7];
  const bool zero_1_to_4 = p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
  if (p[0] == 0 && zero_1_to_4 && (p[5] == 0xFFFF || p[5] == 0)) return low;
  if (p[0] == 0x0064 && p[1] == 0xFF9B && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0) return low;
  // 6to4 puts the IPv4 address right after the prefix, not at the end: 2002:7f00:1:: gives
  // 0x7F000001.
  if (p[0] == 0x2002) return (std::uint32_t{p[1]} << 16) | p[2];
  return std::nullopt;
}

// The host name without the one trailing dot of its absolute form ("localhost." is localhost).
std::string_view bare_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// The whole name must be equal to a listed one; a longer name that merely ends in one does not
// match.
bool is_metadata_name(std::string_view name) {
  return std::ranges::find(kMetadataHostNames, lower_trimmed(bare_name(name))) !=
         std::end(kMetadataHostNames);
}

// Unset and empty variables look the same to callers, so an empty proxy variable falls through to
// the next one.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// An explicit port wins. Anything but https gets 80, which is enough because check has already
// turned away other schemes when this is called.
std::uint16_t effective_port(const net::Url& url) {
  if (url.port) return *url.port;
  return url.scheme == "https" ? 443 : 80;
}

const std::string kRefused = "拒绝访问内网地址：";

// `host` is taken by value so that it lives in the coroutine's frame across the suspension.
boost::asio::awaitable<base::Result<std::vector<NetAddress>>> system_resolve(std::string host,
                                                                             std::uint16_t port) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::ip::tcp::resolver resolver(executor);
  boost::system::error_code ec;
  // redirect_error puts a failed lookup into `ec` instead of throwing, so it can be returned as a
  // Result.
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::fail("could not resolve host: " + host + " (" + ec.message() + ")");
  std::vector<NetAddress> addresses;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (address.is_v4()) {
      addresses.push_back(NetAddress::from_v4(address.to_v4().to_uint()));
    } else {
      const auto bytes = address.to_v6().to_bytes();
      std::array<std::uint16_t, 8> pieces{};
      // The bytes are in network order, so each pair is joined high byte first: 0xFD and 0x00 give
      // 0xFD00.
      for (int i = 0; i < 8; ++i)
        pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
      addresses.push_back(NetAddress::from_v6(pieces));
    }
  }
  // A lookup that succeeds with no entries is reported as a failure, so a successful result holds
  // at least one address.
  if (addresses.empty()) co_return base::fail("could not resolve host: " + host);
  co_return addresses;
}

// The path on this machine a "file" URL names, its "%" escapes decoded as the browser decodes them.
std::string file_url_path(const net::Url& url) {
  std::string path;
  for (const std::string& segment : url.path) {
    path += '/';
    for (std::size_t i = 0; i < segment.size(); ++i) {
      const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // Both digits must be present and valid; otherwise the "%" is kept as it stands. Decoding
      // happens once: "%2541" becomes "%41" and not "A", because `i` moves past the digits used.
      if (segment[i] == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 &&
          hex(segment[i + 2]) >= 0) {
        path += static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
        i += 2;
        continue;
      }
      path += segment[i];
    }
  }
  return path.empty() ? "/" : path;
}

// A local page is no road to the application's secret stores.
base::Result<net::Url> local_page(net::Url url) {
  // The judgement is made on the decoded path, so an escaped spelling of a store's path is treated
  // like the plain one. The URL itself is returned unchanged.
  if (auto refusal = app_secret_refusal(file_url_path(url))) return base::fail(std::move(*refusal));
  return url;
}

}  // namespace net_guard_detail

namespace ngd = net_guard_detail;

const std::string kAgentUserAgent = "Mozilla/5.0 (compatible; zel-agent/1.0; +https://tilvaron.org/agent)";

std::string NetAddress::text() const { return v6 ? net::format_ipv6(ipv6) : net::format_ipv4(ipv4); }

// Reads the environment on each call. An unrecognised value counts as allowed, like an unset
// variable.
bool net_allow_private() {
  const char* value = std::getenv("ZEL_AGENT_NET_ALLOW_PRIVATE");
  if (!value) return true;
  const std::string v = ngd::lower_trimmed(value);
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool is_internal_address(const NetAddress& a) {
  // An address that carries an IPv4 address is decided by the IPv4 ranges alone; the IPv6 prefixes
  // below are tested only for the others.
  if (const auto carried = ngd::carried_v4(a)) {
    const std::uint32_t v4 = *carried;
    return ngd::in_v4(v4, 0x00000000, 8) || ngd::in_v4(v4, 0x0A000000, 8) || ngd::in_v4(v4, 0x64400000, 10) ||
           ngd::in_v4(v4, 0x7F000000, 8) || ngd::in_v4(v4, 0xA9FE0000, 16) ||
           ngd::in_v4(v4, 0xAC100000, 12) || ngd::in_v4(v4, 0xC0A80000, 16) ||
           ngd::in_v4(v4, 0xC6120000, 15) || ngd::in_v4(v4, 0xE0000000, 4) || ngd::in_v4(v4, 0xF0000000, 4);
  }
  // :: and ::1 are IPv4-compatible in form and fall in 0.0.0.0/8 above.
  const auto& p = a.ipv6;
  // The mask keeps seven bits, so fc00 to fdff match. The ten-bit masks below work alike: 0xFEA0 &
  // 0xFFC0 is 0xFE80, which makes fea0:: link-local.
  if ((p[0] & 0xFE00) == 0xFC00) return true;  // unique local
  if ((p[0] & 0xFFC0) == 0xFE80) return true;  // link-local
  if ((p[0] & 0xFFC0) == 0xFEC0) return true;  // site-local (deprecated, still routed inside sites)
  if ((p[0] & 0xFF00) == 0xFF00) return true;  // multicast
  return false;
}

bool is_metadata_address(const NetAddress& a) {
  if (const auto carried = ngd::carried_v4(a)) {
    // 169.254.169.254 (instance metadata), 169.254.170.2 and 169.254.170.23 (container and pod
    // credentials), 100.100.100.200 and 192.0.0.192 (other clouds' metadata services).
    for (const std::uint32_t known : {0xA9FEA9FEu, 0xA9FEAA02u, 0xA9FEAA17u, 0x646464C8u, 0xC00000C0u})
      if (*carried == known) return true;
    return false;
  }
  // fd00:ec2::254 and fd00:ec2::23, the IPv6 forms of the first and the pod credentials.
  const std::array<std::uint16_t, 7> head{0xFD00, 0x0EC2, 0, 0, 0, 0, 0};
  return std::equal(head.begin(), head.end(), a.ipv6.begin()) && (a.ipv6[7] == 0x0254 || a.ipv6[7] == 0x0023);
}

bool url_uses_proxy(const net::Url& url) {
  std::string proxy;
  // Only the lower-case name is read for http, as curl does: a CGI server fills HTTP_PROXY from a
  // request's "Proxy" header.
  if (url.scheme == "http") proxy = ngd::env("http_proxy");
  if (url.scheme == "https") {
    proxy = ngd::env("https_proxy");
    if (proxy.empty()) proxy = ngd::env("HTTPS_PROXY");
  }
  // The all_proxy variables are a fallback, used only when the scheme's own variable gave nothing.
  if (proxy.empty()) proxy = ngd::env("all_proxy");
  if (proxy.empty()) proxy = ngd::env("ALL_PROXY");
  if (proxy.empty()) return false;
  std::string no_proxy = ngd::env("no_proxy");
  if (no_proxy.empty()) no_proxy = ngd::env("NO_PROXY");
  // An IPv6 host is compared in its form without brackets, so no_proxy entries have to be written
  // that way.
  const std::string host =
      url.host_kind == net::UrlHostKind::Ipv6 ? net::format_ipv6(url.ipv6) : url.hostname();
  std::size_t start = 0;
  // The last entry has no comma, so its end is the list's size and `start` then becomes size + 1,
  // which ends the loop. An empty list yields one empty entry, which is skipped.
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = ngd::lower_trimmed(std::string_view(no_proxy).substr(start, comma - start));
    start = comma + 1;
    if (entry == "*") return false;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    // The added dot makes suffixes match whole labels: "example.com" covers "api.example.com" but
    // not "myexample.com". A leading dot in the entry was dropped above, so ".example.com" means
    // the same.
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return false;
  }
  return true;
}

// The default judgement ignores the port; the parameter is there for judges passed to the other
// constructor, which may treat ports differently.
NetGuard::NetGuard(bool allow_private)
    : NetGuard(
          allow_private, ngd::system_resolve,
          [](const NetAddress& address, std::uint16_t) { return is_internal_address(address); },
          url_uses_proxy) {}

NetGuard::NetGuard(bool allow_private, Resolver resolver, Judge judge, ProxyCheck proxied)
    : allow_private_(allow_private),
      resolver_(std::move(resolver)),
      judge_(std::move(judge)),
      proxied_(std::move(proxied)) {}

base::Result<net::Url> NetGuard::check(std::string_view text) const {
  auto url = net::parse_url(text);
  if (!url) return base::fail("非法 URL：" + std::string(text));
  if (url->scheme != "http" && url->scheme != "https")
    return base::fail("仅支持 http/https（收到 " + url->scheme + "）");
  // Has to come before the early return for allowed private access, since the metadata endpoints
  // are refused in both modes. Here a domain is judged by its name only; its addresses are judged
  // in admit and resolve_checked.
  const bool metadata =
      (url->host_kind == net::UrlHostKind::Domain && ngd::is_metadata_name(url->host_name)) ||
      (url->host_kind == net::UrlHostKind::Ipv4 && is_metadata_address(NetAddress::from_v4(url->ipv4))) ||
      (url->host_kind == net::UrlHostKind::Ipv6 && is_metadata_address(NetAddress::from_v6(url->ipv6)));
  if (metadata) return base::fail(ngd::kRefused + url->hostname());
  if (allow_private_) return url;
  const std::uint16_t port = ngd::effective_port(*url);
  switch (url->host_kind) {
    case net::UrlHostKind::Ipv4:
      if (judge_(NetAddress::from_v4(url->ipv4), port)) return base::fail(ngd::kRefused + url->hostname());
      break;
    case net::UrlHostKind::Ipv6:
      if (judge_(NetAddress::from_v6(url->ipv6), port)) return base::fail(ngd::kRefused + url->hostname());
      break;
    case net::UrlHostKind::Domain: {
      // These names mean this machine or the local network whatever a lookup says, so strict mode
      // refuses them without one.
      const std::string_view name = ngd::bare_name(url->host_name);
      if (name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local"))
        return base::fail(ngd::kRefused + url->hostname());
      break;
    }
    default:
      return base::fail("URL 缺少主机");
  }
  return url;
}

// The coroutine starts only when awaited, so the text behind `url_text` must live until then. The
// guard itself must outlive the whole operation, because its members are used after the lookup.
boost::asio::awaitable<base::Result<GuardedTarget>> NetGuard::admit(std::string_view url_text) const {
  auto url = check(url_text);
  if (!url) co_return base::fail(url.error());
  GuardedTarget target{std::move(*url), {}};
  // check has already judged a literal address, and behind a proxy a local lookup would not show
  // where the proxy connects. Both leave without pins.
  if (target.url.host_kind != net::UrlHostKind::Domain || proxied_(target.url)) co_return target;
  // Private access allowed or not, a name may stand for the metadata endpoint.
  const std::uint16_t port = ngd::effective_port(target.url);
  auto addresses = co_await resolver_(target.url.host_name, port);
  // A name that does not resolve is a request that could not be sent, said as such in full.
  if (!addresses) co_return base::fail("请求失败 " + addresses.error().message, base::ErrorKind::Io);
  std::string pin = target.url.host_name + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const NetAddress& address = (*addresses)[i];
    if (is_metadata_address(address) || (!allow_private_ && judge_(address, port)))
      co_return base::fail(ngd::kRefused + target.url.hostname());
    if (i) pin += ',';
    pin += address.v6 ? "[" + address.text() + "]" : address.text();
  }
  target.pins.push_back(std::move(pin));
  co_return target;
}

// Like admit, but for a host and port without a URL. It does not ask the proxy test, so a name is
// looked up even when a proxy is configured.
boost::asio::awaitable<base::Result<std::vector<NetAddress>>> NetGuard::resolve_checked(
    std::string host, std::uint16_t port) const {
  // An IPv6 literal arrives without brackets; the URL parser reads every other notation.
  const bool v6_literal = host.find(':') != std::string::npos;
  // Wrapping the host in a URL lets check apply the same parsing and rules as for any URL. The
  // brackets keep the colons of an IPv6 literal apart from the port's.
  auto url =
      net::parse_url("http://" + (v6_literal ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/");
  if (!url || !url->has_host()) co_return base::fail("非法主机：" + host);
  const NetGuard strict(false, resolver_, judge_, proxied_);
  const NetGuard& judging = allow_private_ ? *this : strict;
  if (auto checked = judging.check(url->href()); !checked) co_return base::fail(checked.error());
  // A literal that passed check needs no lookup and is its own single answer.
  if (url->host_kind == net::UrlHostKind::Ipv4) co_return std::vector{NetAddress::from_v4(url->ipv4)};
  if (url->host_kind == net::UrlHostKind::Ipv6) co_return std::vector{NetAddress::from_v6(url->ipv6)};
  if (url->host_kind != net::UrlHostKind::Domain) co_return base::fail("URL 缺少主机");
  // The caller should connect to the addresses returned here; a second lookup of the name could
  // give others that were never judged.
  auto addresses = co_await resolver_(url->host_name, port);
  if (!addresses) co_return base::fail(addresses.error());
  for (const NetAddress& address : *addresses)
    if ((!allow_private_ && judge_(address, port)) || is_metadata_address(address))
      co_return base::fail(ngd::kRefused + url->hostname());
  co_return addresses;
}

// The resolver and the proxy test are null because check calls neither. Such a guard must not be
// used for admit or resolve_checked, where calling an empty std::function throws.
base::Result<net::Url> check_host_allowed(std::string_view text, bool allow_private) {
  return NetGuard(
             allow_private, nullptr,
             [](const NetAddress& address, std::uint16_t) { return is_internal_address(address); }, nullptr)
      .check(text);
}

base::Result<net::Url> check_fetch_url(std::string_view input, bool allow_private) {
  while (!input.empty() && std::isspace(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && std::isspace(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  // Recognises "C:\page.html" and "C:/page.html" before URL parsing, which would read "C:" as a
  // scheme.
  const bool drive = input.size() >= 3 && std::isalpha(static_cast<unsigned char>(input[0])) &&
                     input[1] == ':' && (input[2] == '\\' || input[2] == '/');
  const bool local = input.starts_with("/") || drive;
  // Input containing "://" goes to the URL parser even when it starts like a path.
  if (local && input.find("://") == std::string_view::npos) {
    auto url = net::file_url_from_path(input);
    if (!url) return base::fail("非法本地路径：" + std::string(input));
    return ngd::local_page(std::move(*url));
  }
  auto url = net::parse_url(input);
  if (!url) return base::fail("非法 URL：" + std::string(input));
  // The parsed URL's own text is passed on, so the check judges the normalised form.
  // `allow_private` has no effect on local files, which are judged by their path.
  if (url->scheme == "http" || url->scheme == "https") return check_host_allowed(url->href(), allow_private);
  if (url->scheme == "file") return ngd::local_page(std::move(*url));
  return base::fail("仅支持 http/https 网页或本地文件（收到 " + url->scheme + "）");
}

// An empty result means only that there is no secret-store refusal. Text that does not parse and
// other schemes give it too, so it does not show that the URL may be opened.
std::optional<std::string> local_page_refusal(std::string_view href) {
  auto url = net::parse_url(href);
  if (!url || url->scheme != "file") return std::nullopt;
  return app_secret_refusal(ngd::file_url_path(*url));
}

NetHttpClient::NetHttpClient(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout)
    : client_(std::make_shared<net::HttpClient>(std::move(executor))), timeout_(timeout) {}

net::HttpExchange NetHttpClient::open_get(const GuardedTarget& target, net::HttpHeaders headers) {
  net::HttpClientRequest request;
  request.method = "GET";
  request.url = target.url.href();
  // The default user agent is set before the caller's fields, which are applied in their own order
  // after it.
  request.headers.set("User-Agent", kAgentUserAgent);
  for (const auto& field : headers.fields()) request.headers.set(field.name, field.value);
  request.timeout = timeout_;
  // Ties the connection to the addresses admit judged, so `target` should come from admit. Without
  // pins the name is left to the system or the proxy.
  request.resolve = target.pins;
  return client_->open(std::move(request));
}

std::unique_ptr<NetHttpClient> net_http_client(boost::asio::any_io_executor executor,
                                               std::uint64_t timeout_ms) {
  return std::make_unique<NetHttpClient>(std::move(executor), std::chrono::milliseconds(timeout_ms));
}

}  // namespace agent
