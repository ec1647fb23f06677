// The network guard: the switch, the address and name tables, the metadata endpoints in every
// mode, and strict mode's lookup with pinned addresses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "agent/web/net_guard.hpp"

namespace {

// Flattens a verdict into one string, so a table row can hold either outcome: "ok " and the
// normalised URL, or the bare error text.
std::string guard_answer(std::string_view text, bool allow_private) {
  auto url = agent::check_host_allowed(text, allow_private);
  return url ? "ok " + url->href() : url.error().message;
}

// The default is permissive: an unset, empty or unrecognised value allows private addresses. The
// strict spellings are matched after trimming blanks and ignoring case, as "  FALSE \t" shows.
TEST(NetGuard, SwitchReadsOnlyFourSpellingsAsStrict) {
  const char* keep = std::getenv("ZEL_AGENT_NET_ALLOW_PRIVATE");
  // The value is copied because the pointer from getenv may go stale once setenv or unsetenv runs.
  // The pointer itself is used later just to tell set from unset.
  std::string saved = keep ? keep : "";
  unsetenv("ZEL_AGENT_NET_ALLOW_PRIVATE");
  EXPECT_TRUE(agent::net_allow_private());
  for (const char* value : {"", "1", "true", "yes", "on", "nope"}) {
    setenv("ZEL_AGENT_NET_ALLOW_PRIVATE", value, 1);
    EXPECT_TRUE(agent::net_allow_private()) << value;
  }
  for (const char* value : {"0", "no", "off", "false", "  FALSE \t", "Off"}) {
    setenv("ZEL_AGENT_NET_ALLOW_PRIVATE", value, 1);
    EXPECT_FALSE(agent::net_allow_private()) << value;
  }
  // The environment belongs to the whole process, so later tests would see a changed value. A
  // variable that was unset is removed again, not set to an empty string.
  if (keep)
    setenv("ZEL_AGENT_NET_ALLOW_PRIVATE", saved.c_str(), 1);
  else
    unsetenv("ZEL_AGENT_NET_ALLOW_PRIVATE");
}

TEST(NetGuard, HostTable) {
  const std::string refused = "拒绝访问内网地址：";
  const struct {
    const char* url;
    // The mode doesn't affect the scheme check or the parse errors, and the metadata rows at the
    // end set this to true to show that permission doesn't reach them.
    bool allow_private;
    std::string answer;
  } cases[] = {
      {"http://127.0.0.1:8080/", true, "ok http://127.0.0.1:8080/"},
      {"http://192.168.1.10/", true, "ok http://192.168.1.10/"},
      {"ftp://127.0.0.1/", true, "仅支持 http/https（收到 ftp）"},
      {"file:///etc/passwd", false, "仅支持 http/https（收到 file）"},
      {"http://127.0.0.1/", false, refused + "127.0.0.1"},
      {"http://2130706433/", false, refused + "127.0.0.1"},
      {"http://0x7f.1/", false, refused + "127.0.0.1"},
      {"http://[::ffff:192.168.1.1]/", false, refused + "[::ffff:c0a8:101]"},
      {"http://[::1]:3000/", false, refused + "[::1]"},
      {"http://[::]/", false, refused + "[::]"},
      {"http://[fc00::1]/", false, refused + "[fc00::1]"},
      {"http://[fe80::1]/", false, refused + "[fe80::1]"},
      {"http://0.0.0.0/", false, refused + "0.0.0.0"},
      {"http://10.1.2.3/", false, refused + "10.1.2.3"},
      {"http://100.64.0.1/", false, refused + "100.64.0.1"},
      {"http://172.31.255.255/", false, refused + "172.31.255.255"},
      {"http://198.19.0.1/", false, refused + "198.19.0.1"},
      {"http://240.0.0.1/", false, refused + "240.0.0.1"},
      {"http://255.255.255.255/", false, refused + "255.255.255.255"},
      {"http://100.128.0.1/", false, "ok http://100.128.0.1/"},
      {"http://172.32.0.1/", false, "ok http://172.32.0.1/"},
      {"http://198.20.0.1/", false, "ok http://198.20.0.1/"},
      {"http://223.255.255.255/", false, "ok http://223.255.255.255/"},
      {"http://[fbff::1]/", false, "ok http://[fbff::1]/"},
      {"http://[2001:db8::1]/", false, "ok http://[2001:db8::1]/"},
      {"http://LOCALHOST/", false, refused + "localhost"},
      {"http://app.localhost/", false, refused + "app.localhost"},
      {"http://printer.local/", false, refused + "printer.local"},
      {"http://localhost.example.com/", false, "ok http://localhost.example.com/"},
      {"http://mylocal/", false, "ok http://mylocal/"},
      {"HTTPS://EXAMPLE.COM/Path", false, "ok https://example.com/Path"},
      {"example.com/path", false, "非法 URL：example.com/path"},
      {"not a url", true, "非法 URL：not a url"},
      // The metadata endpoints, refused in every mode.
      {"http://169.254.169.254/latest/meta-data/", true, refused + "169.254.169.254"},
      {"http://0xa9fea9fe/", true, refused + "169.254.169.254"},
      {"http://[fd00:ec2::254]/", true, refused + "[fd00:ec2::254]"},
      {"http://[::ffff:169.254.169.254]/", true, refused + "[::ffff:a9fe:a9fe]"},
      {"http://Metadata.Google.Internal/computeMetadata/v1/", true, refused + "metadata.google.internal"},
      {"http://metadata.google.internal/", false, refused + "metadata.google.internal"},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_answer(c.url, c.allow_private), c.answer) << c.url;
}

// Other spellings of the refused hosts: names in their absolute form (trailing dot) and IPv6
// addresses that carry an IPv4 address (compatible, NAT64, 6to4). Strict mode refuses each, also
// on the SOCKS road (resolve_checked) and for a name whose lookup answers one; the metadata
// endpoint is refused in the default mode too, and nothing else is.
TEST(NetGuardSpellings, BothModes) {
  const std::string refused = "拒绝访问内网地址：";
  const struct {
    const char* url;
    std::string strict;  // answer in strict mode
    bool metadata;       // refused in the default mode as well
  } cases[] = {
      {"http://localhost./", refused + "localhost.", false},
      {"http://LocalHost.:8080/", refused + "localhost.", false},
      {"http://a.localhost./", refused + "a.localhost.", false},
      {"http://printer.local./", refused + "printer.local.", false},
      {"http://metadata.google.internal./", refused + "metadata.google.internal.", true},
      {"http://[::7f00:1]/", refused + "[::7f00:1]", false},
      {"http://[::127.0.0.1]/", refused + "[::7f00:1]", false},
      {"http://[64:ff9b::7f00:1]/", refused + "[64:ff9b::7f00:1]", false},
      {"http://[64:ff9b::10.0.0.1]/", refused + "[64:ff9b::a00:1]", false},
      {"http://[2002:c0a8:101::1]/", refused + "[2002:c0a8:101::1]", false},
      {"http://[2002:a9fe:a9fe::]/", refused + "[2002:a9fe:a9fe::]", true},
      {"http://[::a9fe:a9fe]/", refused + "[::a9fe:a9fe]", true},
      {"http://[64:ff9b::169.254.169.254]/", refused + "[64:ff9b::a9fe:a9fe]", true},
      // The same forms carrying a public address, and names that only look alike, pass.
      {"http://[::808:808]/", "ok http://[::808:808]/", false},
      {"http://[64:ff9b::808:808]/", "ok http://[64:ff9b::808:808]/", false},
      {"http://[2002:808:808::1]/", "ok http://[2002:808:808::1]/", false},
      {"http://example.com./", "ok http://example.com./", false},
      {"http://localhost.example./", "ok http://localhost.example./", false},
  };
  auto resolver = [](std::string host,
                     std::uint16_t) -> boost::asio::awaitable<base::Result<std::vector<agent::NetAddress>>> {
    if (host == "nat64.test")
      co_return std::vector{agent::NetAddress::from_v6({0x64, 0xFF9B, 0, 0, 0, 0, 0x7F00, 1})};
    co_return std::vector{agent::NetAddress::from_v4(0x5DB8D822)};
  };
  auto judge = [](const agent::NetAddress& a, std::uint16_t) { return agent::is_internal_address(a); };
  // The last argument answers whether a URL goes through a proxy. It says no here, so that admit
  // does its own lookup.
  const agent::NetGuard strict(false, resolver, judge, [](const net::Url&) { return false; });
  boost::asio::io_context io;
  auto run = [&](auto awaitable) {
    auto future = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
    // An io_context that has run out of work stays stopped, and run would return at once on the
    // second call. After restart, run returns when the spawned coroutine has finished, so the
    // future is ready and get does not block.
    io.restart();
    io.run();
    return future.get();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard_answer(c.url, false), c.strict) << c.url;
    const std::string open = c.metadata ? c.strict : "ok " + net::parse_url(c.url)->href();
    EXPECT_EQ(guard_answer(c.url, true), open) << c.url;
    auto url = net::parse_url(c.url);
    std::string host = url->hostname();
    // hostname() keeps the brackets of an IPv6 host, whereas resolve_checked takes the bare
    // address. Its error text has the brackets again, so the same expected string serves both
    // roads.
    if (url->host_kind == net::UrlHostKind::Ipv6) host = host.substr(1, host.size() - 2);
    auto socks = run(strict.resolve_checked(host, 80));
    // resolve_checked yields no URL on success, so the href is put in by hand to make the result
    // comparable with the strict column.
    EXPECT_EQ(socks ? "ok " + url->href() : socks.error().message, c.strict) << c.url;
  }
  // The name looks ordinary and is refused for the loopback address inside its NAT64 answer. The
  // message names the host that was asked for, not the address found.
  EXPECT_EQ(run(strict.admit("http://nat64.test/")).error().message, refused + "nat64.test");
}

TEST(NetGuard, FetchUrlTable) {
  const struct {
    const char* input;
    std::string answer;
  } cases[] = {
      {"  /tmp/a b.html ", "ok file:///tmp/a%20b.html"},
      {"file:///C:/a.html", "ok file:///C:/a.html"},
      {"mailto:someone", "仅支持 http/https 网页或本地文件（收到 mailto）"},
      {"/x?u=http://y", "非法 URL：/x?u=http://y"},
      {"http://127.0.0.1/", "拒绝访问内网地址：127.0.0.1"},
      {"https://example.com/", "ok https://example.com/"},
  };
  for (const auto& c : cases) {
    auto url = agent::check_fetch_url(c.input, false);
    EXPECT_EQ(url ? "ok " + url->href() : url.error().message, c.answer) << c.input;
  }
}

// Strict mode resolves names: any internal address refuses the name, and the request is pinned
// to the checked addresses.
TEST(NetGuard, StrictModeResolvesAndPins) {
  auto resolver = [](std::string host,
                     std::uint16_t) -> boost::asio::awaitable<base::Result<std::vector<agent::NetAddress>>> {
    if (host == "rebind.test") co_return std::vector{agent::NetAddress::from_v4(0x7F000001)};
    // The public address comes first, so a guard that judged just the first answer would let this
    // name through.
    if (host == "mixed.test")
      co_return std::vector{agent::NetAddress::from_v4(0x5DB8D822), agent::NetAddress::from_v4(0x0A000001)};
    if (host == "meta.test") co_return std::vector{agent::NetAddress::from_v4(0xA9FEA9FE)};
    if (host == "gone.test") co_return base::fail("no such host");
    co_return std::vector{
        agent::NetAddress::from_v4(0x5DB8D822),
        agent::NetAddress::from_v6({0x2606, 0x2800, 0x220, 1, 0x248, 0x1893, 0x25c8, 0x1946})};
  };
  auto judge = [](const agent::NetAddress& a, std::uint16_t) { return agent::is_internal_address(a); };
  // The lambda below captures this flag by reference, so changing it later switches guards that
  // are already built. It has to outlive both of them.
  bool proxied = false;
  auto proxy = [&](const net::Url&) { return proxied; };
  agent::NetGuard strict(false, resolver, judge, proxy);
  agent::NetGuard open(true, resolver, judge, proxy);

  boost::asio::io_context io;
  auto admit = [&](const agent::NetGuard& guard, std::string url) {
    auto future = boost::asio::co_spawn(io, guard.admit(url), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
  };
  auto ok = admit(strict, "http://example.test:8080/a");
  ASSERT_TRUE(ok) << ok.error().message;
  // A pin is host, port and then the checked addresses, joined by commas in lookup order with IPv6
  // in brackets. The port is the URL's own, 8080 here.
  EXPECT_EQ(ok->pins,
            std::vector<std::string>{"example.test:8080:93.184.216.34,[2606:2800:220:1:248:1893:25c8:1946]"});
  EXPECT_EQ(admit(strict, "http://rebind.test/").error().message, "拒绝访问内网地址：rebind.test");
  EXPECT_EQ(admit(strict, "https://mixed.test/").error().message, "拒绝访问内网地址：mixed.test");
  EXPECT_EQ(admit(strict, "https://meta.test/").error().message, "拒绝访问内网地址：meta.test");
  // A failed lookup is an error of its own: the resolver's cause follows the request-failed
  // prefix, and the name isn't reported as internal.
  EXPECT_EQ(admit(strict, "http://gone.test/").error().message, "请求失败 no such host");
  // Private access allowed: the lookup only keeps the metadata endpoint out; still pinned.
  auto open_answer = admit(open, "http://rebind.test/");
  ASSERT_TRUE(open_answer);
  // The URL has no port, so the pin carries 80, the default for http.
  EXPECT_EQ(open_answer->pins, std::vector<std::string>{"rebind.test:80:127.0.0.1"});
  // Behind a proxy the proxy resolves; the name alone is judged.
  proxied = true;
  // The same name was refused above for its loopback answer. Now it passes without pins, as no
  // address was looked up here to pin.
  auto via_proxy = admit(strict, "http://rebind.test/");
  ASSERT_TRUE(via_proxy);
  EXPECT_TRUE(via_proxy->pins.empty());
  // A proxy doesn't lift the check of the name itself.
  EXPECT_EQ(admit(strict, "http://localhost/").error().message, "拒绝访问内网地址：localhost");
}

TEST(NetGuard, ProxyFromTheEnvironment) {
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                         "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  // The optional keeps an unset variable apart from one set to an empty string, so each can be put
  // back exactly as it was.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    // Proxy settings of the machine running the tests would change the answers below, so the
    // listed variables are cleared first.
    unsetenv(name);
  }
  auto url = [](const char* text) { return *net::parse_url(text); };
  EXPECT_FALSE(agent::url_uses_proxy(url("http://a.example/")));
  setenv("http_proxy", "http://proxy:3128", 1);
  // The list mixes an exact host with a leading-dot suffix and has a blank after the comma:
  // ".corp" must still match x.corp.
  setenv("no_proxy", "internal.example, .corp", 1);
  EXPECT_TRUE(agent::url_uses_proxy(url("http://a.example/")));
  // http_proxy covers http URLs alone; with https_proxy and all_proxy cleared, the same host over
  // https goes direct.
  EXPECT_FALSE(agent::url_uses_proxy(url("https://a.example/")));
  EXPECT_FALSE(agent::url_uses_proxy(url("http://internal.example/")));
  EXPECT_FALSE(agent::url_uses_proxy(url("http://x.corp/")));
  // The checks above are EXPECTs, which let the test carry on after a failure. An ASSERT would
  // return early and skip this restoring step.
  for (const auto& [name, value] : saved) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

// The metadata endpoint is refused in both modes by each of its names and after the lookup of
// any name; strict mode also refuses multicast and site-local addresses, written or looked up, on
// the SOCKS road too. Private and public addresses keep the answers of their mode.
TEST(NetGuardAfterLookup, BothModes) {
  using agent::NetAddress;
  auto resolver = [](std::string host,
                     std::uint16_t) -> boost::asio::awaitable<base::Result<std::vector<NetAddress>>> {
    if (host == "meta.test") co_return std::vector{NetAddress::from_v4(0xA9FEA9FE)};
    if (host == "meta6.test")
      co_return std::vector{NetAddress::from_v6({0xFD00, 0x0EC2, 0, 0, 0, 0, 0, 0x254})};
    if (host == "metamixed.test")
      co_return std::vector{NetAddress::from_v4(0x5DB8D822),
                            NetAddress::from_v6({0, 0, 0, 0, 0, 0xFFFF, 0xA9FE, 0xA9FE})};
    if (host == "private.test") co_return std::vector{NetAddress::from_v4(0x0A000001)};
    if (host == "group.test") co_return std::vector{NetAddress::from_v4(0xEFFFFFFA)};
    if (host == "group6.test") co_return std::vector{NetAddress::from_v6({0xFF02, 0, 0, 0, 0, 0, 0, 1})};
    if (host == "site.test") co_return std::vector{NetAddress::from_v6({0xFEC0, 0, 0, 0, 0, 0, 0, 1})};
    co_return std::vector{NetAddress::from_v4(0x5DB8D822)};
  };
  auto judge = [](const NetAddress& a, std::uint16_t) { return agent::is_internal_address(a); };
  auto direct = [](const net::Url&) { return false; };
  const agent::NetGuard open(true, resolver, judge, direct);
  const agent::NetGuard strict(false, resolver, judge, direct);
  boost::asio::io_context io;
  auto run = [&](auto awaitable) {
    auto future = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
  };
  const std::string refused = "拒绝访问内网地址：";
  // Range edges count here too: fec0::1 and feff:ffff::1 lie near the two ends of the site-local
  // block fec0::/10. metadata.example shows that the bare name "metadata" is matched as a whole
  // host, not as a prefix.
  const struct {
    const char* url;
    std::string open;    // answer with private access allowed ("ok": admitted)
    std::string strict;  // answer in strict mode
  } cases[] = {
      {"http://metadata/computeMetadata/v1/", refused + "metadata", refused + "metadata"},
      {"http://METADATA./", refused + "metadata.", refused + "metadata."},
      {"http://meta.test/", refused + "meta.test", refused + "meta.test"},
      {"http://meta6.test/", refused + "meta6.test", refused + "meta6.test"},
      {"http://metamixed.test/", refused + "metamixed.test", refused + "metamixed.test"},
      {"http://private.test/", "ok", refused + "private.test"},
      {"http://224.0.0.1/", "ok", refused + "224.0.0.1"},
      {"http://239.255.255.250:1900/", "ok", refused + "239.255.255.250"},
      {"http://[ff02::1]/", "ok", refused + "[ff02::1]"},
      {"http://[::ffff:224.0.0.251]/", "ok", refused + "[::ffff:e000:fb]"},
      {"http://[fec0::1]/", "ok", refused + "[fec0::1]"},
      {"http://[feff:ffff::1]/", "ok", refused + "[feff:ffff::1]"},
      {"http://group.test/", "ok", refused + "group.test"},
      {"http://group6.test/", "ok", refused + "group6.test"},
      {"http://site.test/", "ok", refused + "site.test"},
      {"http://example.test/", "ok", "ok"},
      {"http://metadata.example/", "ok", "ok"},
  };
  auto answer = [](const base::Result<agent::GuardedTarget>& target) {
    return target ? std::string("ok") : target.error().message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(answer(run(open.admit(c.url))), c.open);
    EXPECT_EQ(answer(run(strict.admit(c.url))), c.strict);
    auto url = net::parse_url(c.url);
    std::string host = url->hostname();
    if (url->host_kind == net::UrlHostKind::Ipv6) host = host.substr(1, host.size() - 2);
    // The SOCKS road gets just a host and a port. It must reach the same verdict as admit, with
    // the same text, for literals and names alike.
    auto socks = run(strict.resolve_checked(host, 80));
    EXPECT_EQ(socks ? std::string("ok") : socks.error().message, c.strict);
  }
  // The open guard pins public names as well, so a change to the pinning has to hold in both
  // modes.
  auto pinned = run(open.admit("http://example.test:8080/"));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->pins, std::vector<std::string>{"example.test:8080:93.184.216.34"});
}

}  // namespace

namespace {

// With private access allowed the cloud metadata and credential addresses were refused only as
// 169.254.169.254 and fd00:ec2::254, and the browser's connections (resolve_checked, the SOCKS
// road) were judged only in strict mode. Now each of them is refused in every mode, spelled as a
// literal, carried in an IPv6 form or reached through a name; private addresses still pass.
TEST(NetGuardMetadataEveryMode, TheCredentialAddressesAreRefusedWithPrivateAccessOn) {
  const std::string refused = "拒绝访问内网地址：";
  const std::pair<const char*, bool> cases[] = {
      {"169.254.169.254", true},    {"169.254.170.2", true},
      {"169.254.170.23", true},     {"100.100.100.200", true},
      {"192.0.0.192", true},        {"fd00:ec2::254", true},
      {"fd00:ec2::23", true},       {"::ffff:169.254.170.2", true},
      {"64:ff9b::6464:64c8", true}, {"169.254.170.3", false},
      {"100.100.100.201", false},   {"fd00:ec2::255", false},
      {"127.0.0.1", false},         {"10.1.2.3", false},
      {"192.168.1.1", false},
  };
  // Borrows the URL parser to read an address: a text with a colon is put in brackets to form a
  // valid IPv6 host. Anything that doesn't parse as IPv4 is read as IPv6, so pass literals, not
  // names.
  auto address_of = [](std::string_view text) {
    auto url =
        net::parse_url("http://" + std::string(text.find(':') != std::string_view::npos ? "[" : "") +
                       std::string(text) + (text.find(':') != std::string_view::npos ? "]" : "") + "/");
    return url->host_kind == net::UrlHostKind::Ipv4 ? agent::NetAddress::from_v4(url->ipv4)
                                                    : agent::NetAddress::from_v6(url->ipv6);
  };
  // The resolver reads this through a reference when the lookup runs, so it must be set before
  // each call that resolves a name.
  std::string looked_up;  // what the name "creds.test" resolves to
  auto resolver = [&looked_up, &address_of](
                      std::string,
                      std::uint16_t) -> boost::asio::awaitable<base::Result<std::vector<agent::NetAddress>>> {
    // The public address in front makes the guard look past the first answer. The captures live in
    // the lambda object and not in the coroutine frame, so the resolver must stay alive until the
    // lookup is done.
    co_return std::vector{agent::NetAddress::from_v4(0x5DB8D822), address_of(looked_up)};
  };
  auto judge = [](const agent::NetAddress& a, std::uint16_t) { return agent::is_internal_address(a); };
  const agent::NetGuard open(true, resolver, judge, [](const net::Url&) { return false; });
  boost::asio::io_context io;
  auto run = [&](auto awaitable) {
    auto future = boost::asio::co_spawn(io, std::move(awaitable), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
  };
  for (const auto& [text, metadata] : cases) {
    SCOPED_TRACE(text);
    // Each address is tried in several ways that must agree: the bare predicate, a literal in a
    // URL, a literal on the SOCKS road, and a name that resolves to it through both
    // resolve_checked and admit.
    EXPECT_EQ(agent::is_metadata_address(address_of(text)), metadata);
    const std::string literal = std::string_view(text).find(':') != std::string_view::npos
                                    ? "[" + std::string(text) + "]"
                                    : std::string(text);
    EXPECT_EQ(open.check("http://" + literal + "/").has_value(), !metadata);
    EXPECT_EQ(run(open.resolve_checked(text, 80)).has_value(), !metadata);
    looked_up = text;
    const auto by_name = run(open.resolve_checked("creds.test", 80));
    EXPECT_EQ(by_name ? std::string("ok") : by_name.error().message,
              metadata ? refused + "creds.test" : "ok");
    EXPECT_EQ(run(open.admit("http://creds.test/")).has_value(), !metadata);
  }
  // The metadata names as well.
  EXPECT_FALSE(run(open.resolve_checked("metadata.google.internal", 80)));
}

}  // namespace
