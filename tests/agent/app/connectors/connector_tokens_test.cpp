// The bearer token of HTTP connectors: fresh tokens sent, expired ones refreshed once at
// connection time (never through a redirect), failures leading to a connection without a token;
// and the browser log-in's timer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_login.hpp"
#include "agent/app/connectors/connector_tokens.hpp"
#include "agent/app/connectors/connector_watch.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/mcp/oauth_login.hpp"
#include "fakes/fake_auth_server.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "hub_connect_rig.hpp"
#include "net/http_client.hpp"

namespace agent::app::hub_test {
namespace {

using mcp::StoredToken;

TEST(ConnectorTokens, FreshnessHasAThirtySecondMargin) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::optional<std::int64_t> expires_at;
    bool fresh;
  };
  // A token without an expiry counts as fresh. Otherwise more than 30 seconds must be left: 31 is
  // enough, exactly 30 is not.
  for (const Case& c :
       {Case{std::nullopt, true}, Case{now + 31, true}, Case{now + 30, false}, Case{now - 5, false}}) {
    StoredToken token{"a", "r", c.expires_at, "cid", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(token_is_fresh(token, now), c.fresh) << c.expires_at.value_or(-1);
  }
  mcp::McpServerEntry entry = http_entry("https://x.example/mcp");
  StoredToken token{"a", "r", std::nullopt, "stored-id", std::nullopt, std::nullopt, std::nullopt};
  // The client id for a refresh comes from the connector's own configuration if it names one, else
  // from the stored token. An empty configured id counts as none, and with neither there is no id
  // at all.
  EXPECT_EQ(refresh_client_id(entry, token), "stored-id");
  entry.oauth = mcp::OAuthCfg{std::string(""), {}};
  EXPECT_EQ(refresh_client_id(entry, token), "stored-id");
  entry.oauth = mcp::OAuthCfg{std::string("cfg-id"), {}};
  EXPECT_EQ(refresh_client_id(entry, token), "cfg-id");
  token.client_id.clear();
  entry.oauth.reset();
  EXPECT_FALSE(refresh_client_id(entry, token));
}

// An MCP server that wants "tok-new", its authorisation server, and an expired stored token.
struct RefreshRig : ConnectRig {
  // Both servers run on the executor of the base's runtime, which as a base member is constructed
  // before them and destroyed after them.
  fakes::FakeMcpHttpServer mcp_server{runtime.executor()};
  fakes::FakeAuthServer auth{runtime.executor()};

  // Sets up the state the refresh tests start from: the MCP server refuses anything but "tok-new"
  // and points to `auth` for log-ins, while the store holds an expired "tok-old" with the refresh
  // token "ref-1". `auth` accepts no refresh until a test tells it to. The checks are non-fatal
  // because gtest's ASSERT macros cannot be used in a constructor.
  RefreshRig() {
    mcp_server.require_bearer("tok-new", "Bearer");
    mcp_server.set_resource_metadata(
        nlohmann::json{{"resource", mcp_server.url()}, {"authorization_servers", {auth.issuer()}}}.dump());
    EXPECT_TRUE(hub->add_user_connector("web", http_entry(mcp_server.url())));
    EXPECT_TRUE(hub->token_store().put("web", expired("ref-1")));
  }

  // An expired token as a log-in at `auth` stored it.
  StoredToken expired(std::string refresh) const {
    // Ten seconds past its expiry, so it is stale whatever the margin. The last two fields bind it
    // to `auth` and its token endpoint; an empty `refresh` stands for a log-in that gave no
    // refresh token.
    return StoredToken{"tok-old",    std::move(refresh), mcp::unix_now_secs() - 10, "cid",
                       std::nullopt, auth.issuer(),      auth.issuer() + "/token"};
  }

  // A POST without the header gives an empty string, so a test can tell "sent without a token"
  // from "not sent".
  std::vector<std::string> sent_authorizations() const {
    std::vector<std::string> sent;
    for (const auto& request : mcp_server.requests_of("POST"))
      sent.push_back(std::string(request.headers.find("authorization").value_or("")));
    return sent;
  }
};

TEST(ConnectorTokens, ExpiredTokenIsRefreshedOnceAndTheConnectionCarriesTheNewOne) {
  RefreshRig rig;
  rig.auth.accept_refresh("ref-1", "tok-new");
  rig.run(connect_connector(rig.hub, "web"));
  auto state = rig.hub->connector_state("web");
  ASSERT_EQ(state->status, ConnectorStatus::Connected) << state->error.value_or("");

  const auto grants = rig.auth.token_requests();
  // Exactly one refresh, and fatal because the next check reads the first entry.
  ASSERT_EQ(grants.size(), 1u);
  // The form fields are compared as a list of pairs, so their order counts too. "resource" names
  // the MCP server the token is meant for.
  EXPECT_EQ(grants[0],
            (std::vector<std::pair<std::string, std::string>>{{"grant_type", "refresh_token"},
                                                              {"refresh_token", "ref-1"},
                                                              {"client_id", "cid"},
                                                              {"resource", rig.mcp_server.url()}}));
  // The expired token is never tried first: each POST, from the first one on, already carries the
  // new one.
  for (const auto& sent : rig.sent_authorizations()) EXPECT_EQ(sent, "Bearer tok-new");
  auto stored = rig.hub->token_store().get("web");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "tok-new");
  EXPECT_EQ(stored->refresh_token, "ref-1");  // the answer named none
  EXPECT_EQ(stored->client_id, "cid");
  ASSERT_TRUE(stored->expires_at);
  // A lower bound instead of an exact time, as the clock moves on between the refresh and this
  // check.
  EXPECT_GE(*stored->expires_at, mcp::unix_now_secs() + 3500);

  // The next connection sends the stored token as it is.
  rig.run(connect_connector(rig.hub, "web"));
  // Still the one request from before: the stored token is now fresh, so connecting again asks for
  // no other.
  EXPECT_EQ(rig.auth.token_requests().size(), 1u);
  EXPECT_EQ(rig.hub->connector_state("web")->status, ConnectorStatus::Connected);
}

TEST(ConnectorTokens, RefusedOrRedirectedRefreshConnectsWithoutAToken) {
  for (const std::string how : {"refused", "307", "no refresh token"}) {
    SCOPED_TRACE(how);
    // A new rig for each way, so the request counts and the stored token start afresh. For
    // "refused" nothing more is set up, since `auth` was never told to accept "ref-1".
    RefreshRig rig;
    const bool asks = how != "no refresh token";
    if (how == "307") rig.auth.redirect_token_requests();
    if (!asks) {
      // Replaces the token the rig stored with one that cannot be refreshed.
      ASSERT_TRUE(rig.hub->token_store().put("web", rig.expired("")));
    }
    rig.run(connect_connector(rig.hub, "web"));
    auto state = rig.hub->connector_state("web");
    // A refresh that fails does not end the attempt: the connector still tries without a token,
    // and it is the MCP server's demand for one that leads to NeedsAuth.
    EXPECT_EQ(state->status, ConnectorStatus::NeedsAuth);
    ASSERT_TRUE(state->error);
    EXPECT_TRUE(state->error->starts_with("需要登录：")) << *state->error;
    EXPECT_EQ(rig.auth.token_requests().size(), asks ? 1u : 0u);
    // In the "307" round the refresh token must not follow the redirect; the single request
    // counted above is the one sent to `auth` itself.
    EXPECT_EQ(rig.auth.stolen_requests(), 0);
    // Not even the expired token is sent along.
    for (const auto& sent : rig.sent_authorizations()) EXPECT_EQ(sent, "");
    // The failed refresh leaves the stored token as it was.
    EXPECT_EQ(rig.hub->token_store().get("web")->access_token, "tok-old");
  }
}

// The MCP server's metadata now names another authorisation server: the refresh token issued by
// the first one is sent to neither (the old client sent it to the new one); the connector needs a
// new log-in. A token stored before its issuer was kept is not refreshed either. Back at the first
// issuer, the refresh goes to its own token endpoint.
TEST(ConnectorTokens, ARefreshGoesOnlyToTheIssuerOfTheToken) {
  RefreshRig rig;
  fakes::FakeAuthServer other(rig.runtime.executor());
  // Both servers would accept "ref-1", so a refresh sent to either would succeed and show up as a
  // connected connector, not pass for a refusal.
  rig.auth.accept_refresh("ref-1", "tok-new");
  other.accept_refresh("ref-1", "tok-new");
  auto discovery = std::make_shared<net::HttpClient>(rig.runtime.executor());
  // Confirms the starting point: discovery from the MCP server's url does lead to `auth` before
  // the metadata is changed.
  auto found =
      rig.run(mcp::discover_auth_server_metadata(discovery, rig.mcp_server.url(), mcp::kMetadataTimeout));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->issuer, rig.auth.issuer());

  // Replaces the metadata of the MCP server so that it names `issuer` as its one authorisation
  // server.
  auto named = [&rig](const std::string& issuer) {
    rig.mcp_server.set_resource_metadata(
        nlohmann::json{{"resource", rig.mcp_server.url()}, {"authorization_servers", {issuer}}}.dump());
  };
  StoredToken unbound = rig.expired("ref-1");
  // Without these two fields the token no longer says who issued it.
  unbound.issuer.reset();
  unbound.token_endpoint.reset();
  const std::pair<std::string, StoredToken> cases[] = {{"changed issuer", rig.expired("ref-1")},
                                                       {"no issuer kept", unbound}};
  for (const auto& [how, token] : cases) {
    SCOPED_TRACE(how);
    // In the second round the metadata names the right server again, so the lack of a kept issuer
    // is all that can hold the refresh back.
    named(how == "changed issuer" ? other.issuer() : rig.auth.issuer());
    ASSERT_TRUE(rig.hub->token_store().put("web", token));
    rig.run(connect_connector(rig.hub, "web"));
    EXPECT_EQ(rig.hub->connector_state("web")->status, ConnectorStatus::NeedsAuth);
    // The rig and `other` are shared by both rounds, so these lists would still show a request
    // made in the first one.
    EXPECT_TRUE(other.token_requests().empty());
    EXPECT_TRUE(rig.auth.token_requests().empty());
    EXPECT_EQ(rig.hub->token_store().get("web")->access_token, "tok-old");
  }

  // The counterpart to the two rounds: with the issuer in the token and in the metadata agreeing,
  // the same "ref-1" is used and the connector connects.
  named(rig.auth.issuer());
  ASSERT_TRUE(rig.hub->token_store().put("web", rig.expired("ref-1")));
  rig.run(connect_connector(rig.hub, "web"));
  EXPECT_EQ(rig.hub->connector_state("web")->status, ConnectorStatus::Connected);
  EXPECT_EQ(rig.auth.token_requests().size(), 1u);
  // The refreshed token keeps its issuer, which the next refresh will need.
  EXPECT_EQ(rig.hub->token_store().get("web")->issuer, rig.auth.issuer());
}

TEST(ConnectorTokens, TokenIssuedForAnotherServerIsNotSent) {
  ConnectRig rig;
  fakes::FakeMcpHttpServer server(rig.runtime.executor());
  ASSERT_TRUE(rig.hub->add_user_connector("web", http_entry(server.url())));
  // The token has no expiry and so counts as fresh; it is held back because the url it was issued
  // for is not this server's.
  ASSERT_TRUE(rig.hub->token_store().put(
      "web", StoredToken{"tok-elsewhere", "", std::nullopt, "cid", std::string("https://other.example/mcp"),
                         std::nullopt, std::nullopt}));
  rig.run(connect_connector(rig.hub, "web"));
  // This server asks for no token, so connecting without one works.
  ASSERT_EQ(rig.hub->connector_state("web")->status, ConnectorStatus::Connected);
  for (const auto& request : server.requests_of("POST")) EXPECT_FALSE(request.headers.find("authorization"));
}

TEST(ConnectorLoginTimer, UnansweredLogInTimesOutAndReplacedOneDoesNothing) {
  ConnectRig rig;
  auto& logins = rig.hub->pending_oauth_logins();
  // Both log-ins are stored under the connector's name, so the second insert takes the place of
  // the first. Only their states differ, and by its state a timer knows whether the pending log-in
  // is still its own.
  logins.insert(
      "web", mcp::PendingOAuthLogin{"state-1", "v", "cid", "http://127.0.0.1:1/callback", "t", {}, "", ""});
  logins.insert(
      "web", mcp::PendingOAuthLogin{"state-2", "v", "cid", "http://127.0.0.1:1/callback", "t", {}, "", ""});
  // The first log-in's timer finds its log-in replaced.
  rig.run(oauth_login_timeout("web", rig.hub, "state-1", std::chrono::milliseconds(1)));
  // The stale timer neither reports a timeout nor removes the newer log-in.
  EXPECT_TRUE(rig.drained_statuses("web").empty());
  ASSERT_TRUE(logins.find("web"));

  rig.run(oauth_login_timeout("web", rig.hub, "state-2", std::chrono::seconds(1)));
  EXPECT_FALSE(logins.find("web"));
  auto event = rig.wait_status("web", "login_timeout");
  ASSERT_TRUE(event);
  // The text speaks of 5 minutes although this timer ran for one second: it is fixed and not
  // worked out from the limit passed in.
  EXPECT_EQ(event->error, std::string("浏览器授权超时——5 分钟未回传，已取消"));
  EXPECT_EQ(event->tools_count, 0u);
  EXPECT_TRUE(event->warnings.empty());
  EXPECT_FALSE(rig.hub->connector_state("web"));  // no record is touched
}

TEST(ConnectorLoginTimer, LoopbackLogInStoresTheTokenAndReconnects) {
  ConnectRig rig;
  fakes::FakeMcpHttpServer server(rig.runtime.executor());
  fakes::FakeAuthServer auth(rig.runtime.executor());
  // The MCP server wants the very token that `auth` hands out, so the first connection ends in
  // NeedsAuth and the one after the log-in can succeed.
  server.require_bearer(auth.access_token(), "Bearer");
  ASSERT_TRUE(rig.hub->add_user_connector("web", http_entry(server.url())));
  rig.run(connect_connector(rig.hub, "web"));
  ASSERT_EQ(rig.hub->connector_state("web")->status, ConnectorStatus::NeedsAuth);

  auto listener = mcp::start_loopback_redirect(rig.runtime.executor());
  ASSERT_TRUE(listener);
  // The port is known once the listener is open, and it has to be read here, before the listener
  // is moved into the log-in.
  const std::string redirect = mcp::loopback_redirect_uri(listener->local_endpoint().port());
  const mcp::AuthServerMeta meta{auth.issuer() + "/authorize",
                                 auth.issuer() + "/token",
                                 std::nullopt,
                                 server.url(),
                                 server.url(),
                                 auth.issuer()};
  // Returns the url for the browser while the log-in goes on in the background; the pending entry
  // is there as soon as the call returns.
  const std::string url = start_loopback_oauth(rig.hub, rig.runtime.executor(), std::move(*listener), "cid",
                                               redirect, "web", meta, kBrowserLoginLimit);
  ASSERT_TRUE(rig.hub->pending_oauth_logins().find("web"));

  // The browser: the authorisation server redirects it to the loopback listener.
  net::HttpClientOptions options;
  // The test's browser must follow redirects, since that is how the authorisation code gets from
  // the authorisation server to the listener.
  options.max_redirects = 5;
  net::HttpClient browser(rig.runtime.executor(), options);
  net::HttpClientRequest request;
  request.url = url;
  auto page = rig.run(browser.send(std::move(request)));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200u);

  // The page may be answered before the token is stored and the connector has reconnected, so the
  // test waits for the status event before it looks at the store.
  ASSERT_TRUE(rig.wait_status("web", "connected"));
  EXPECT_FALSE(rig.hub->pending_oauth_logins().find("web"));
  auto stored = rig.hub->token_store().get("web");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, auth.access_token());
  EXPECT_EQ(stored->client_id, "cid");
  // Bound to what issued it: its refresh goes there alone.
  EXPECT_EQ(stored->issuer, auth.issuer());
  EXPECT_EQ(stored->token_endpoint, auth.issuer() + "/token");
}

TEST(ConnectorWatch, ClosedConnectionReason) {
  struct Case {
    std::string_view kind, tail, reason;
  };
  // For "http" the tail is ignored. For "stdio" it is appended after a colon, and an empty tail
  // drops the colon as well.
  for (const Case& c :
       {Case{"http", "ignored", "连接已断开：服务端已关闭，请重连"},
        Case{"stdio", "boom", "连接器进程已退出：boom"}, Case{"stdio", "", "连接器进程已退出"}})
    EXPECT_EQ(connection_closed_reason(c.kind, c.tail), c.reason);
}

}  // namespace
}  // namespace agent::app::hub_test
