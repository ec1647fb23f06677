// Browser and cookie log-ins of connectors: the browser address, the starts and their refusals,
// cancelling, and the completion through a log-in page's redirect to the call-back link — the cookie
// written into the connectors, the market handed its pending install, and the connections made
// with the cookie (checked by the MCP server over HTTP).
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_browser_login.hpp"
#include "agent/app/connectors/connector_login.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/market/market_install.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "hub_connect_rig.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/url.hpp"

namespace agent::app::hub_test {
namespace {

using base::Json;

const std::string kCallbackEncoded = "callback=sorvanti%3A%2F%2Foauth%2Fcallback&state=";

mcp::McpServerEntry with_page(mcp::McpServerEntry entry, std::string page) {
  entry.authorize_url = std::move(page);
  return entry;
}

// An empty string means that no log-in is pending under the name. Each start makes a new state, so
// tests read it again after every start.
std::string pending_state(McpHub& hub, std::string_view name) {
  auto login = hub.browser_logins().find(name);
  return login ? login->state : std::string();
}

// A service's log-in page on 127.0.0.1: "/login" signs the user in and redirects the browser to its
// "callback" parameter with its "state" and the cookie it issued.
struct LoginPage {
  std::shared_ptr<net::HttpServer> server;

  // The handler holds its own copy of the cookie, since it answers requests long after the
  // constructor has returned. Port 0 lets the system pick a free port, which url() reads back from
  // the bound server.
  LoginPage(const base::Executor& executor, std::string cookie) {
    net::Router router;
    router.add(
        "GET", "/login", [cookie](net::HttpRequest request) -> boost::asio::awaitable<net::HttpResponse> {
          const auto at = request.target.find('?');
          std::string callback, state;
          for (auto& [key, value] :
               net::form_urldecode(at == std::string::npos ? "" : request.target.substr(at + 1))) {
            if (key == "callback") callback = value;
            if (key == "state") state = value;
          }
          auto answer = net::HttpResponse::empty(302);
          // The cookie is form-encoded, as its "; " and "=" would otherwise break up the query of
          // the link. parse_browser_login_callback has to undo this for the cookie to arrive
          // unchanged.
          answer.headers.set("Location",
                             callback + "?" + net::form_urlencode({{"state", state}, {"cookie", cookie}}));
          co_return answer;
        });
    auto bound = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router));
    EXPECT_TRUE(bound);
    server = *bound;
    // serve() runs detached, so nothing waits for it; the destructor's abort() is what stops it.
    boost::asio::co_spawn(executor, server->serve(), boost::asio::detached);
  }
  ~LoginPage() { server->abort(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->address().port) + "/login"; }
};

// The runtime belongs to the base, so it is built before the server and the client that take its
// executor, and destroyed after them.
struct BrowserLoginRig : ConnectRig {
  fakes::FakeMcpHttpServer mcp_server{runtime.executor()};
  net::HttpClient browser{runtime.executor()};

  // What the browser is sent to after the log-in page: the call-back link.
  std::string visit(const std::string& address) {
    // The 302 has to come back as the answer itself. Its target has the scheme "sorvanti", which
    // an HTTP client can't fetch, so the test reads the link from the Location header and plays
    // the part of the system that opens it.
    net::HttpClientRequest request;
    request.url = address;
    auto page = run(browser.send(std::move(request)));
    EXPECT_TRUE(page) << (page ? "" : page.error().message);
    if (!page) return {};
    EXPECT_EQ(page->status, 302u);
    return std::string(page->headers.find("Location").value_or(""));
  }
  // An empty finish stands for an application without a market. The link is parsed first, so a
  // test passes the whole link on and doesn't pick out state and cookie itself.
  std::expected<BrowserLoginDone, std::string> complete(const std::string& link,
                                                        LoginInstallFinish finish = {}) {
    auto callback = parse_browser_login_callback(link);
    EXPECT_TRUE(callback) << link;
    if (!callback) return std::unexpected(std::string("no call-back"));
    return run(complete_browser_login(hub, callback->state, callback->cookie, std::move(finish)));
  }
  // The Cookie header of each request of the MCP server ("" for none).
  std::vector<std::string> cookies_sent() const {
    std::vector<std::string> cookies;
    for (const auto& request : mcp_server.requests())
      cookies.emplace_back(request.headers.find("Cookie").value_or(""));
    return cookies;
  }
  // An MCP session opens with one "initialize" request, so counting these counts the connections
  // made, however many other requests each one sends. The comparison adds 0 or 1.
  std::size_t sessions_opened() const {
    std::size_t count = 0;
    for (const auto& request : mcp_server.requests()) count += request.rpc_method == "initialize";
    return count;
  }
};

// A missing entry and a transport other than HTTP both give an empty map, so a comparison with
// expected headers fails cleanly instead of reading a value that isn't there.
std::map<std::string, std::string> headers_of(const std::optional<mcp::McpServerEntry>& entry) {
  if (!entry) return {};
  const auto* http = std::get_if<mcp::HttpTransport>(&entry->transport);
  return http ? http->headers : std::map<std::string, std::string>{};
}

TEST(BrowserLogin, TheAddressCarriesTheEncodedCallbackAndTheState) {
  HubRig rig;
  const struct {
    const char* page;
    std::string head;  // the address up to the state
    std::string tail;  // after the state
  } cases[] = {
      {"https://login.example/auth?app=7", "https://login.example/auth?app=7&" + kCallbackEncoded, ""},
      {"https://login.example", "https://login.example/?" + kCallbackEncoded, ""},
      {"HTTP://Login.Example:80/p?#top", "http://login.example/p?" + kCallbackEncoded, "#top"},
  };
  // The parameters join an existing query with "&" and otherwise start one with "?", adding the
  // "/" of an empty path. In the third row the address is normalised (lower case, default port 80
  // dropped), its empty query gets no stray "&", and the fragment moves behind the state, since
  // whatever follows "#" isn't sent to the server.
  for (const auto& c : cases) {
    auto address = build_oauth_login(rig.hub, "c", c.page, PendingCookieLogin{});
    ASSERT_TRUE(address) << address.error();
    const std::string state = pending_state(*rig.hub, "c");
    EXPECT_EQ(state.size(), 64u);
    EXPECT_EQ(*address, c.head + state + c.tail);
  }
  const auto login = rig.hub->browser_logins().find("c");
  const auto now = static_cast<std::uint64_t>(mcp::unix_now_secs());
  EXPECT_LE(login->created_at, now);
  // The log-in was created before the clock was read again, so its time can't be later than now;
  // the 60 seconds only leave room for a slow run.
  EXPECT_GE(login->created_at + 60, now);

  // A refused page registers nothing and leaves the pending log-in alone.
  const std::string kept = pending_state(*rig.hub, "c");
  EXPECT_EQ(build_oauth_login(rig.hub, "c", "ftp://login.example/", PendingCookieLogin{}).error(),
            "「c」的授权页地址协议不支持：ftp");
  EXPECT_EQ(build_oauth_login(rig.hub, "c", "two words", PendingCookieLogin{}).error(),
            "「c」的授权页地址无效：relative URL without a base");
  EXPECT_EQ(pending_state(*rig.hub, "c"), kept);
}

TEST(BrowserLogin, StartsRefuseWhatCannotUseABrowserLogInAndCancelDropsIt) {
  HubRig rig;
  const std::string page = "https://login.example/";
  const Json context{{"ty", "connector"}, {"name", "docs"}};
  const auto entry = with_page(http_entry("https://docs.example/mcp"), page);
  EXPECT_EQ(start_connector_oauth(rig.hub, "docs", http_entry("https://docs.example/mcp"), context).error(),
            "「docs」未配置授权页地址，无法自动发起授权");
  EXPECT_EQ(start_entry_oauth(rig.hub, "docs", http_entry("https://docs.example/mcp"), context).error(),
            "「docs」未配置授权页地址，无法自动发起授权");
  EXPECT_FALSE(rig.hub->browser_logins().find("docs"));
  // Both starts keep the same entry and context, and differ in entry_install alone: true for
  // start_entry_oauth, false for start_connector_oauth. The second round reuses the name and so
  // replaces the log-in of the first.
  for (const bool install : {false, true}) {
    auto started = install ? start_entry_oauth(rig.hub, "docs", entry, context)
                           : start_connector_oauth(rig.hub, "docs", entry, context);
    ASSERT_TRUE(started) << started.error();
    const auto pending = rig.hub->browser_logins().find("docs");
    ASSERT_TRUE(pending);
    const auto* login = std::get_if<PendingEntryLogin>(&pending->kind);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->entry, entry);
    EXPECT_EQ(login->context, context);
    EXPECT_EQ(login->entry_install, install);
  }

  const std::string by_hand =
      "浏览器授权仅对市场或插件安装的连接器开放——手动添加的连接器请在 Header 中手工填入 Cookie";
  const std::string no_page = "该连接器不支持浏览器授权——请在 Header 中手工填入 Cookie";
  // The page is checked before the source: "hand2" lacks both and is told about the page. The
  // source must begin with "market:" or "plugin:", colon included and in lower case, so "market:"
  // alone will do, while "plugin", "Market:demo:x" and "expert:e:c" count as added by hand.
  const struct {
    const char* name;
    std::optional<std::string> source;
    bool has_page;
    std::string refusal;  // empty: started
  } cookie_cases[] = {
      {"m", "market:", true, ""},
      {"p", "plugin:kit:p", true, ""},
      {"hand", std::nullopt, true, by_hand},
      {"hand2", std::nullopt, false, no_page},
      {"mk", "market:demo:mk", false, no_page},
      {"expert", "expert:e:c", true, by_hand},
      {"upper", "Market:demo:x", true, by_hand},
      {"short", "plugin", true, by_hand},
  };
  for (const auto& c : cookie_cases) {
    auto configured = http_entry("https://svc.example/mcp");
    configured.source = c.source;
    if (c.has_page) configured.authorize_url = page;
    ASSERT_TRUE(rig.hub->add_user_connector(c.name, configured));
    auto started = start_cookie_login(rig.hub, c.name);
    EXPECT_EQ(started ? std::string() : started.error(), c.refusal) << c.name;
    const auto pending = rig.hub->browser_logins().find(c.name);
    EXPECT_EQ(pending && std::holds_alternative<PendingCookieLogin>(pending->kind), c.refusal.empty())
        << c.name;
  }
  rig.hub->set_workspace_connectors(
      {HubRig::ws("wsc", with_page(http_entry("https://w.example/"), page), "/w")});
  // A workspace's connector is found by its name, unlike "nobody", but having a page isn't enough:
  // it is refused like one added by hand.
  EXPECT_EQ(start_cookie_login(rig.hub, "wsc").error(), by_hand);
  EXPECT_EQ(start_cookie_login(rig.hub, "nobody").error(), "未知连接器：「nobody」");

  // A second start replaces the first; the first one's timer then finds nothing of its own.
  const std::string first = pending_state(*rig.hub, "m");
  ASSERT_TRUE(start_cookie_login(rig.hub, "m"));
  const std::string second = pending_state(*rig.hub, "m");
  EXPECT_NE(first, second);
  EXPECT_FALSE(rig.hub->browser_logins().take_if_state("m", first));
  EXPECT_TRUE(rig.hub->browser_logins().find("m"));

  // Cancelling is repeatable and accepts names that were never pending. It touches the one name it
  // is given, so the log-in of "p" is still there.
  cancel_login(*rig.hub, "m");
  cancel_login(*rig.hub, "m");
  cancel_login(*rig.hub, "never");
  EXPECT_FALSE(rig.hub->browser_logins().find("m"));
  EXPECT_TRUE(rig.hub->browser_logins().find("p"));
}

TEST(BrowserLogin, TheTimeOutEndsOnlyTheLogInItWasStartedFor) {
  ConnectRig rig;
  ASSERT_TRUE(build_oauth_login(rig.hub, "web", "https://login.example/", PendingCookieLogin{}));
  const std::string first = pending_state(*rig.hub, "web");
  ASSERT_TRUE(build_oauth_login(rig.hub, "web", "https://login.example/", PendingCookieLogin{}));
  const std::string second = pending_state(*rig.hub, "web");
  // The withdraw step decides whether the time-out counts: it takes the log-in only if the state
  // is still the one the timer was started for. The superseded first timer therefore takes nothing
  // and sends no status, and the second removes the log-in and reports it.
  const auto timer = [&](std::string state) {
    LoginWithdraw withdraw = [state](McpHub& hub) {
      return hub.browser_logins().take_if_state("web", state);
    };
    rig.run(login_timeout("web", rig.hub, std::move(withdraw), std::chrono::milliseconds(1)));
  };
  timer(first);
  EXPECT_TRUE(rig.drained_statuses("web").empty());
  EXPECT_TRUE(rig.hub->browser_logins().find("web"));
  timer(second);
  EXPECT_FALSE(rig.hub->browser_logins().find("web"));
  auto event = rig.wait_status("web", "login_timeout");
  ASSERT_TRUE(event);
  // The text names five minutes although this timer ran for one millisecond: the wording is fixed
  // and doesn't follow the delay passed in.
  EXPECT_EQ(event->error, std::string("浏览器授权超时——5 分钟未回传，已取消"));
}

TEST(BrowserLogin, CookieLogInThroughTheLogInPageConnectsWithTheCookie) {
  BrowserLoginRig rig;
  const std::string cookie = "sid=a1b2; theme=dark";
  LoginPage page(rig.runtime.executor(), cookie);
  auto docs = with_page(
      with_source(http_entry(rig.mcp_server.url(), {{"cookie", "old"}, {"X-Team", "7"}}), "market:demo:docs"),
      page.url());
  ASSERT_TRUE(rig.hub->add_user_connector("docs", docs));

  auto address = start_cookie_login(rig.hub, "docs");
  ASSERT_TRUE(address) << address.error();
  const std::string link = rig.visit(*address);
  ASSERT_TRUE(link.starts_with("sorvanti://oauth/callback?state=")) << link;

  // A call-back that belongs to no pending log-in, or brings a cookie that cannot be a header value,
  // changes nothing.
  const std::string state = pending_state(*rig.hub, "docs");
  // The line break in the third row would end the Cookie header and begin another one. The last
  // two rows use the right state, so they show that a refused cookie doesn't use up the log-in:
  // the real call-back below still completes it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"0123", cookie}, {"", cookie}, {state, "sid=1\r\nX-Evil: 1"}, {state, " "}};
  for (const auto& [wrong, value] : refused)
    EXPECT_FALSE(rig.run(complete_browser_login(rig.hub, wrong, value, {}))) << wrong << " " << value;
  EXPECT_TRUE(rig.hub->browser_logins().find("docs"));
  EXPECT_EQ(rig.hub->user_connector_config("docs"), docs);
  EXPECT_TRUE(rig.mcp_server.requests().empty());

  auto done = rig.complete(link);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->connector, "docs");
  EXPECT_EQ(done->connected, std::vector<std::string>{"docs"});
  EXPECT_FALSE(done->install_error);
  EXPECT_FALSE(rig.hub->browser_logins().find("docs"));
  // The old header was spelled "cookie". Header names ignore case but the map's keys don't, so the
  // old key has to be removed as well; just setting "Cookie" would leave two cookies to send.
  // Other headers, such as X-Team, stay.
  EXPECT_EQ(headers_of(rig.hub->user_connector_config("docs")),
            (std::map<std::string, std::string>{{"Cookie", cookie}, {"X-Team", "7"}}));
  EXPECT_NE(read_file(rig.config_file).find("sid=a1b2; theme=dark"), std::string::npos);
  ASSERT_EQ(rig.hub->connector_state("docs")->status, ConnectorStatus::Connected)
      << rig.hub->connector_state("docs")->error.value_or("");
  const auto cookies = rig.cookies_sent();
  EXPECT_EQ(rig.sessions_opened(), 1u);
  // The expected list takes its length from the actual one and would match an empty list too; the
  // session count above is what proves that requests were made.
  EXPECT_EQ(cookies, std::vector<std::string>(cookies.size(), cookie));

  // The log-in is complete: the same call-back again is refused.
  EXPECT_FALSE(rig.complete(link));
}

TEST(BrowserLogin, EntryLogInWritesTheCookieIntoTheGatedConnectorsAndHandsTheMarketItsContext) {
  BrowserLoginRig rig;
  LoginPage page(rig.runtime.executor(), "token=42");
  for (const char* name : {"a", "b"})
    ASSERT_TRUE(rig.hub->add_user_connector(
        name, with_source(http_entry(rig.mcp_server.url()), std::string("plugin:kit:") + name)));
  ASSERT_TRUE(
      rig.hub->add_user_connector("local", with_source(stdio_entry("kit-local"), "plugin:kit:local")));
  // Another's connector under a name the context lists is not the package's: no cookie for it.
  const auto theirs =
      with_source(http_entry(rig.mcp_server.url(), {{"Cookie", "theirs"}}), "plugin:kitty:other");
  ASSERT_TRUE(rig.hub->add_user_connector("other", theirs));
  // Five names are listed and three are acted on: "a" and "b" get the cookie, "local" has no HTTP
  // headers to put it in but is connected all the same, "other" belongs to another package and
  // "gone" doesn't exist.
  const Json context{{"ty", "plugin"},
                     {"name", "kit"},
                     {"mode", "reauth"},
                     {"gated_servers", {"a", "b", "local", "other", "gone"}}};
  auto probe = with_page(http_entry(rig.mcp_server.url()), page.url());
  // The entry used for the log-in is separate from the configured connector "a" and is switched
  // off here; that hinders neither the log-in nor the connection of the configured ones.
  probe.enabled = false;
  auto address = start_connector_oauth(rig.hub, "a", probe, context);
  ASSERT_TRUE(address) << address.error();

  struct Handed {
    Json context;
    std::string connector;
    mcp::McpServerEntry entry;
  };
  auto handed = std::make_shared<std::vector<Handed>>();
  LoginInstallFinish market =
      [handed](Json context, std::string connector,
               mcp::McpServerEntry entry) -> boost::asio::awaitable<std::expected<void, std::string>> {
    handed->push_back({std::move(context), std::move(connector), std::move(entry)});
    co_return std::unexpected(std::string("市场「」已没有条目「kit」"));
  };
  auto done = rig.complete(rig.visit(*address), market);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->connected, (std::vector<std::string>{"a", "b", "local"}));
  EXPECT_EQ(rig.hub->user_connector_config("other"), theirs);
  EXPECT_FALSE(rig.hub->connector_state("other"));
  EXPECT_EQ(done->install_error, "市场「」已没有条目「kit」");
  ASSERT_EQ(handed->size(), 1u);
  EXPECT_EQ(handed->front().context, context);
  EXPECT_EQ(handed->front().connector, "a");
  // The market gets the entry with the cookie already in it, so it can install the entry as handed
  // over.
  EXPECT_EQ(headers_of(handed->front().entry), (std::map<std::string, std::string>{{"Cookie", "token=42"}}));

  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(headers_of(rig.hub->user_connector_config(name)),
              (std::map<std::string, std::string>{{"Cookie", "token=42"}}));
    EXPECT_EQ(rig.hub->connector_state(name)->status, ConnectorStatus::Connected) << name;
  }
  EXPECT_EQ(rig.hub->user_connector_config("local"),
            with_source(stdio_entry("kit-local"), "plugin:kit:local"));
  const auto cookies = rig.cookies_sent();
  EXPECT_EQ(cookies, std::vector<std::string>(cookies.size(), "token=42"));
  // Two sessions, for "a" and "b": "local" runs over stdio and never reaches this server, and
  // "other" isn't connected at all.
  EXPECT_EQ(rig.sessions_opened(), 2u);

  // Without a market the log-in still writes and connects, and says why nothing was installed.
  address = start_connector_oauth(rig.hub, "a", probe, context);
  ASSERT_TRUE(address);
  done = rig.complete(rig.visit(*address));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->install_error, "市场功能未就绪，请重启应用");
}

TEST(BrowserLogin, AMarketConnectorEntryIsInstalledWithItsCookieOnceItsLogInCompletes) {
  BrowserLoginRig rig;
  LoginPage page(rig.runtime.executor(), "sid=market");
  auto market = std::make_shared<Market>(rig.root / "config", rig.root / "skills", rig.root / "plugins",
                                         rig.root / "tmp");
  market->attach_connector_hub(rig.hub);
  MarketInstallHooks hooks;
  // The hook links the market to the hub's log-in: installing an entry that has a log-in page
  // calls it, and the address it returns comes back as "authorization_url" in the reply.
  hooks.start_entry_oauth = [hub = rig.hub](std::string_view name, const mcp::McpServerEntry& entry,
                                            const Json& context) {
    return start_entry_oauth(hub, std::string(name), entry, context);
  };
  market->attach_install_hooks(std::move(hooks));
  // The outer braces around the entry make an array of one object, as nlohmann's initialiser lists
  // turn a list of string-keyed pairs into an object. Dumping and parsing the document sends it
  // through the same parser as an index received as text.
  Json document{{"entries",
                 {{{"type", "connector"},
                   {"name", "portal"},
                   {"version", "1.0.0"},
                   {"connector",
                    {{"transport", {{"type", "http"}, {"url", rig.mcp_server.url()}}},
                     {"authorize_url", page.url()}}}}}}};
  const auto index = parse_market_index("demo", document.dump()).entries;
  auto reply = install_market_entry(*market, index, "demo", "connector", "portal", {});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE((*reply)["authorization_url"].is_string()) << reply->dump();
  // Up to here the entry exists only as a pending log-in. Nothing is added to the hub until the
  // call-back brings the cookie, so a log-in that is given up leaves no half-installed connector.
  EXPECT_FALSE(rig.hub->find_connector_entry("portal"));

  net::HttpClient market_client(rig.runtime.executor());
  // The client is captured by reference, which holds because complete() runs the whole log-in,
  // this step included, before it returns. The market is shared and kept alive by the copy.
  LoginInstallFinish finish = [market, &market_client](Json context, std::string connector,
                                                       mcp::McpServerEntry entry) {
    return finish_login_install(*market, market_client, std::move(context), std::move(connector),
                                std::move(entry));
  };
  auto done = rig.complete(rig.visit((*reply)["authorization_url"].get<std::string>()), finish);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->install_error) << *done->install_error;
  const auto portal = rig.hub->user_connector_config("portal");
  ASSERT_TRUE(portal);
  // The source is put together from the index name "demo" and the entry name. Its "market:" prefix
  // is what later lets start_cookie_login accept this connector for a new log-in.
  EXPECT_EQ(portal->source, "market:demo:portal");
  EXPECT_EQ(headers_of(portal).at("Cookie"), "sid=market");
  const auto records = load_installed_records(*market);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().name, "portal");
  EXPECT_EQ(rig.hub->connector_state("portal")->status, ConnectorStatus::Connected);
  // One session shows that the connector is connected once, after its cookie is in place, and not
  // a second time by the other of the two steps, log-in and installation.
  EXPECT_EQ(rig.sessions_opened(), 1u);
  EXPECT_EQ(rig.cookies_sent(), std::vector<std::string>(rig.cookies_sent().size(), "sid=market"));
}

}  // namespace
}  // namespace agent::app::hub_test
