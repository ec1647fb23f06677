// The connector log-in commands against the fake authorisation server: the loopback OAuth log-in
// with a configured client id or a dynamic registration, the pasted "state#code", the browser cookie
// log-in's refusals and cancel, the package renewal's refusals, and a call-back link handed over the
// single-instance channel by a later start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_login.hpp"
#include "agent/app/login_link_handover.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/protocol/connector_commands.hpp"
#include "agent/app/protocol/connector_login_commands.hpp"
#include "agent/app/protocol/dispatch_connectors_rig.hpp"
#include "agent/app/protocol/login_browser.hpp"
#include "agent/app/sessions/bus_event.hpp"
#include "agent/mcp/oauth_login.hpp"
#include "fakes/fake_auth_server.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "shell/single_instance.hpp"
#include "support/log_capture.hpp"

namespace agent::app::dispatch_login_test {
namespace {

using dispatch_connectors_rig::ConnectorsRig;
namespace fs = std::filesystem;
namespace p = protocol;
using login_browser::Pairs;
using login_browser::query_of;
using login_browser::value_of;

// An address on the loopback where nothing listens: a port just bound and let go.
std::string refusing_url() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port) + "/token";
}

class DispatchOAuth : public ::testing::Test {
 protected:
  void add_remote(std::optional<std::string> client_id) {
    base::Json config = {{"type", "http"}, {"url", auth_.issuer() + "/mcp"}, {"enabled", false}};
    if (client_id) config["oauth"] = {{"client_id", *client_id}};
    rig_.ok(p::AddMcpServer{"remote", config, std::nullopt});
  }
  // One plain GET that follows no redirect.
  net::HttpClientResponse get(const std::string& url) {
    return login_browser::get(rig_.runtime.executor(), url);
  }
  // The authorisation page's redirect: its Location.
  std::string authorize(const std::string& url) {
    auto response = get(url);
    EXPECT_EQ(response.status, 302u);
    return std::string(response.headers.find("Location").value_or(""));
  }
  std::string start() {
    base::Json started = rig_.ok(p::McpAuthStart{"remote"});
    return started["authorization_url"].get<std::string>();
  }

  ConnectorsRig rig_;
  fakes::FakeAuthServer auth_{rig_.runtime.executor()};
};

TEST_F(DispatchOAuth, RefusalsBeforeAnyNetworkRequest) {
  rig_.ok(
      p::AddMcpServer{"local", {{"type", "stdio"}, {"command", "true"}, {"enabled", false}}, std::nullopt});
  EXPECT_EQ(rig_.error(p::McpAuthStart{"local"}),
            (AppError{AppErrorKind::BadRequest, "本地进程型连接器无需授权登录"}));
  EXPECT_EQ(rig_.error(p::McpAuthStart{"nobody"}),
            (AppError{AppErrorKind::BadRequest, "未知连接器：「nobody」"}));
  add_remote(std::nullopt);
  EXPECT_EQ(rig_.error(p::McpAuthStart{"remote"}),
            (AppError{AppErrorKind::BadRequest, "对方服务未开放自动注册，请在配置中填写 oauth.client_id"}));
  EXPECT_TRUE(auth_.registration_requests().empty());
}

TEST_F(DispatchOAuth, AConfiguredClientIdLogsInThroughTheLoopbackListener) {
  add_remote("configured-id");
  const std::string url = start();
  const Pairs query = query_of(url);
  EXPECT_EQ(value_of(query, "client_id"), "configured-id");
  EXPECT_TRUE(value_of(query, "redirect_uri").starts_with("http://127.0.0.1:"));
  // Metadata found only through the origin: no resource indicator is sent.
  EXPECT_FALSE(std::ranges::any_of(query, [](const auto& pair) { return pair.first == "resource"; }));
  EXPECT_TRUE(auth_.registration_requests().empty());

  // The browser follows the page's redirect with a plain GET; the listener completes the log-in.
  const std::string back = authorize(url);
  ASSERT_TRUE(back.starts_with(value_of(query, "redirect_uri")));
  EXPECT_EQ(get(back).status, 200u);
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig_.app->hub->token_store().get("remote").has_value(); }));
  EXPECT_EQ(rig_.app->hub->token_store().get("remote")->client_id, "configured-id");
  // The token is bound to the connector all the same.
  EXPECT_EQ(rig_.app->hub->token_store().get("remote")->resource, auth_.issuer() + "/mcp");
  EXPECT_TRUE(auth_.token_refusals().empty());
}

TEST_F(DispatchOAuth, RegistrationGivesTheClientIdAndThePastedCodeCompletes) {
  auth_.offer_registration(201, R"({"client_id":"dyn-1","client_secret_expires_at":0})");
  add_remote(std::nullopt);
  const std::string url = start();
  const Pairs query = query_of(url);
  EXPECT_EQ(value_of(query, "client_id"), "dyn-1");
  ASSERT_EQ(auth_.registration_requests().size(), 1u);
  const base::Json registered = ConnectorsRig::json(auth_.registration_requests()[0]);
  EXPECT_EQ(registered.dump(),
            R"({"client_name":"zel-agent","redirect_uris":[")" +
                registered["redirect_uris"][0].get<std::string>() +
                R"("],"grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
                R"("token_endpoint_auth_method":"none"})");

  const Pairs back = query_of(authorize(url));
  const std::string pasted = value_of(back, "state") + "#" + value_of(back, "code");
  EXPECT_EQ(rig_.ok(p::McpAuthCallback{"remote", pasted}).dump(), R"({"status":"connected"})");
  ASSERT_EQ(auth_.token_requests().size(), 1u);
  EXPECT_EQ(value_of(auth_.token_requests()[0], "redirect_uri"), value_of(query, "redirect_uri"));
  EXPECT_TRUE(auth_.token_refusals().empty());
  auto token = rig_.app->hub->token_store().get("remote");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, auth_.access_token());
  EXPECT_EQ(token->client_id, "dyn-1");
  // A pasted code's token is bound to its connector as the listener's is.
  EXPECT_EQ(token->resource, auth_.issuer() + "/mcp");
  EXPECT_NE(rig_.status_of("remote"), "connected");  // the command does not connect
}

TEST_F(DispatchOAuth, RegistrationAnswersThatGiveNoClientId) {
  add_remote(std::nullopt);
  struct Case {
    unsigned status;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {201, R"({"client_id":123})", "需要登录：动态注册响应缺少客户端标识"},
      {400, R"({"error":"invalid_redirect_uri"})",
       "需要登录：动态注册失败（HTTP 400）——可在配置里手工填 oauth.client_id"},
  };
  for (const Case& c : cases) {
    auth_.offer_registration(c.status, c.body);
    EXPECT_EQ(rig_.error(p::McpAuthStart{"remote"}), (AppError{AppErrorKind::BadRequest, c.text})) << c.body;
  }
  auth_.offer_registration(200, "not json");
  EXPECT_TRUE(rig_.error(p::McpAuthStart{"remote"}).text.starts_with("HTTP 错误（"));
  EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("remote"));
}

TEST_F(DispatchOAuth, PastedTextsAreSplitAtTheFirstHashAndEachTakesThePendingLogIn) {
  add_remote("cid");
  start();
  EXPECT_EQ(rig_.error(p::McpAuthCallback{"remote", "no-hash"}),
            (AppError{AppErrorKind::BadRequest, "粘贴格式应为「state#code」，登录页会展示完整串"}));
  EXPECT_EQ(rig_.error(p::McpAuthCallback{"remote", "no-hash"}),
            (AppError{AppErrorKind::BadRequest, "当前没有进行中的登录，请先点「登录」"}));

  // A newer start replaces the first: the first log-in's state no longer matches.
  const std::string first = value_of(query_of(start()), "state");
  const std::string second = value_of(query_of(start()), "state");
  EXPECT_EQ(rig_.error(p::McpAuthCallback{"remote", first + "#code-1"}),
            (AppError{AppErrorKind::BadRequest, "授权状态校验失败，请重新发起登录"}));

  const std::string third = value_of(query_of(start()), "state");
  EXPECT_EQ(rig_.error(p::McpAuthCallback{"remote", third + "#co#de"}),
            (AppError{AppErrorKind::BadRequest, "需要登录：token 端点拒绝（HTTP 400）"}));
  ASSERT_FALSE(auth_.token_requests().empty());
  EXPECT_EQ(value_of(auth_.token_requests().back(), "code"), "co#de");
  EXPECT_FALSE(rig_.app->hub->token_store().get("remote"));
  (void)second;
}

TEST_F(DispatchOAuth, TheAuthorisationUrlCarriesScopesOnlyWhenConfiguredAndNothingElseIsAnswered) {
  base::Json config = {{"type", "http"}, {"url", auth_.issuer() + "/mcp"}, {"enabled", false}};
  config["oauth"] = {{"client_id", "cid"}, {"scopes", {"read", "write"}}};
  rig_.ok(p::AddMcpServer{"scoped", config, std::nullopt});
  const base::Json started = rig_.ok(p::McpAuthStart{"scoped"});
  ASSERT_EQ(started.size(), 1u) << started;
  const Pairs scoped = query_of(started["authorization_url"].get<std::string>());
  EXPECT_EQ(value_of(scoped, "scope"), "read write");
  EXPECT_EQ(value_of(scoped, "code_challenge_method"), "S256");

  add_remote("cid");
  const Pairs plain = query_of(start());
  EXPECT_TRUE(std::ranges::none_of(plain, [](const auto& pair) { return pair.first == "scope"; }));
  EXPECT_EQ(value_of(plain, "code_challenge_method"), "S256");
}

TEST_F(DispatchOAuth, ARefusedStartLeavesNoPendingLogIn) {
  add_remote(std::nullopt);
  EXPECT_EQ(rig_.error(p::McpAuthStart{"remote"}).text,
            "对方服务未开放自动注册，请在配置中填写 oauth.client_id");
  EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("remote"));
}

TEST_F(DispatchOAuth, EveryPasteTakesThePendingLogInWhateverItsOutcome) {
  add_remote("cid");
  // A paste for the first of two starts fails the state check; the second start's log-in is gone too.
  const std::string first = value_of(query_of(start()), "state");
  start();
  EXPECT_EQ(rig_.error(p::McpAuthCallback{"remote", first + "#code"}).text,
            "授权状态校验失败，请重新发起登录");
  EXPECT_EQ(rig_.error(p::McpAuthCallback{"remote", first + "#code"}).text,
            "当前没有进行中的登录，请先点「登录」");

  // One character off is a different state, and the record is gone after it.
  std::string state = value_of(query_of(start()), "state");
  state.back() = state.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(rig_.error(p::McpAuthCallback{"remote", state + "#code"}).text,
            "授权状态校验失败，请重新发起登录");
  EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("remote"));

  // Nothing is trimmed: a trailing line break is part of the code the token endpoint receives.
  const std::string url = start();
  const Pairs back = query_of(authorize(url));
  const std::string code = value_of(back, "code");
  EXPECT_EQ(rig_.error(p::McpAuthCallback{"remote", value_of(back, "state") + "#" + code + "\n"}).text,
            "需要登录：token 端点拒绝（HTTP 400）");
  ASSERT_FALSE(auth_.token_requests().empty());
  EXPECT_EQ(value_of(auth_.token_requests().back(), "code"), code + "\n");
  EXPECT_FALSE(rig_.app->hub->token_store().get("remote"));

  // The configured client id is the one stored with the token.
  const Pairs again = query_of(authorize(start()));
  EXPECT_EQ(rig_.ok(p::McpAuthCallback{"remote", value_of(again, "state") + "#" + value_of(again, "code")}),
            (base::Json{{"status", "connected"}}));
  ASSERT_TRUE(rig_.app->hub->token_store().get("remote"));
  EXPECT_EQ(rig_.app->hub->token_store().get("remote")->client_id, "cid");
}

// A loopback log-in that ends without a token says why on the connector's row: its status event is
// published and the list shows "needs_auth" with the cause, so that 登录 is offered again; a log-in
// the browser never answered is announced as "login_timeout" with its text. With
// TV_CONNECTOR_LOGIN_REPLIES set, the list before and after and the event are recorded there for
// the page's test of the row.
class DispatchOAuthFailure : public DispatchOAuth {
 protected:
  // The list as the page is answered: the reply's data.
  base::Json list() {
    const base::Json reply = ConnectorsRig::json(rig_.request(R"({"cmd":"list_mcp_servers"})"));
    EXPECT_EQ(reply["ok"], true) << reply;
    return reply["data"];
  }
  static base::Json server_of(const base::Json& list, const std::string& name) {
    for (const auto& server : list["servers"])
      if (server["name"] == name) return server;
    ADD_FAILURE() << list;
    return {};
  }
  // The first status event of the connector, in the envelope the page receives.
  std::optional<BusEvent> status_event(BusReceiver& receiver, const std::string& name) {
    std::optional<BusEvent> found;
    ConnectorsRig::until([&] {
      while (auto item = receiver.try_receive()) {
        const auto* message = std::get_if<0>(&*item);
        if (!message) continue;
        const auto* changed = std::get_if<EventKind::McpStatusChanged>(&message->event.kind);
        if (changed && changed->name == name) {
          found = *message;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

TEST_F(DispatchOAuthFailure, ARefusedExchangeATimedOutCallbackAndARefusalInTheBrowserAreShownOnTheRow) {
  add_remote("cid");
  struct Case {
    const char* key;
    std::function<void(const std::string& url)> browser;  // what happens after the start
    const char* status;                                   // of the event
    const char* error;                                    // on the row
  };
  const Case cases[] = {
      {"refused",
       [&](const std::string& url) {
         // The redirect's code is not the one issued: the token endpoint answers 400 invalid_grant.
         std::string back = authorize(url);
         const std::string code = value_of(query_of(back), "code");
         back.replace(back.find("code=" + code), 5 + code.size(), "code=stale");
         EXPECT_EQ(get(back).status, 200u);
       },
       "needs_auth", "需要登录：token 端点拒绝（HTTP 400）"},
      {"denied",
       [&](const std::string& url) {
         auth_.deny_next();
         const std::string back = authorize(url);
         EXPECT_EQ(value_of(query_of(back), "error"), "access_denied");
         EXPECT_EQ(get(back).status, 200u);
       },
       "needs_auth", "需要登录：授权被拒绝或失败：access_denied"},
      {"timed_out", [&](const std::string&) {}, "login_timeout", kLoginTimeoutText},
  };
  base::Json recorded = base::Json::object();
  for (const Case& c : cases) {
    rig_.app->browser_login_limit =
        c.status == std::string("login_timeout") ? std::chrono::milliseconds(50) : kBrowserLoginLimit;
    const base::Json before = list();
    auto receiver = rig_.app->bus.subscribe();
    c.browser(start());
    const auto event = status_event(receiver, "remote");
    ASSERT_TRUE(event) << c.key;
    const auto& changed = std::get<EventKind::McpStatusChanged>(event->event.kind);
    EXPECT_EQ(changed.status, c.status) << c.key;
    EXPECT_EQ(changed.error, std::optional<std::string>(c.error)) << c.key;
    const base::Json listed = list();
    const base::Json after = server_of(listed, "remote");
    if (changed.status == "login_timeout") {
      // The time-out is announced only: the live record is left as it was.
      EXPECT_EQ(after, server_of(before, "remote")) << c.key;
    } else {
      EXPECT_EQ(after["status"], "needs_auth") << c.key << ": " << after;
      EXPECT_EQ(after["error"], c.error) << c.key << ": " << after;
    }
    EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("remote")) << c.key;
    EXPECT_FALSE(rig_.app->hub->token_store().get("remote")) << c.key;
    std::string envelope;
    serialize_bus_event(envelope, *event);
    recorded[std::string("list_mcp_servers#before_") + c.key] = before;
    recorded[std::string("list_mcp_servers#") + c.key] = listed;
    recorded[std::string("event#") + c.key] = ConnectorsRig::json(envelope);
  }
  EXPECT_EQ(auth_.token_refusals().size(), 1u);

  if (const char* file = std::getenv("TV_CONNECTOR_LOGIN_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << recorded.dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

// What the authorisation server says is outside input: a token answer that is no token, with a
// secret in its body, is said without the body (neither on the row nor in the log), and a refusal's
// description, markup and line breaks included, is the server's text on the row. With
// TV_CONNECTOR_LOGIN_OUTSIDE_REPLIES set, the lists and events are recorded there for the page.
TEST_F(DispatchOAuthFailure, TokenAnswersAndBrowserRefusalsFromTheServerAreSaidWithoutTheirSecrets) {
  test_support::LogCapture log;
  add_remote("cid");
  const std::string markup = "<img src=x onerror=\"window.pwned=1\"><b>拒绝</b>\nline\x1b[31m";
  struct Case {
    const char* key;
    std::function<void()> arrange;  // before the browser's visit
    const char* error;              // on the row, or nothing to check only what is left out
  };
  const Case cases[] = {
      {"token_500", [&] { auth_.answer_next_token(500, "application/json", R"({"error":"server_error"})"); },
       "需要登录：token 端点拒绝（HTTP 500）"},
      {"token_400_secret",
       [&] {
         auth_.answer_next_token(
             400, "application/json",
             R"({"error":"invalid_grant","error_description":"sk-live-SECRET-1 revoked"})");
       },
       "需要登录：token 端点拒绝（HTTP 400）"},
      {"token_html_secret",
       [&] {
         auth_.answer_next_token(200, "text/html", "<html><body>access_token=sk-live-SECRET-2</body></html>");
       },
       nullptr},
      {"token_no_access",
       [&] {
         auth_.answer_next_token(200, "application/json",
                                 R"({"refresh_token":"rt-SECRET-3","token_type":"Bearer"})");
       },
       "需要登录：授权服务响应缺少访问令牌"},
      {"denied_markup", [&] { auth_.deny_next(markup); }, nullptr},
      {"token_unreached", [&] { auth_.name_token_endpoint(refusing_url()); }, nullptr},
  };
  base::Json recorded = base::Json::object();
  for (const Case& c : cases) {
    const base::Json before = list();
    auto receiver = rig_.app->bus.subscribe();
    c.arrange();
    const std::string url = start();
    EXPECT_EQ(get(authorize(url)).status, 200u) << c.key;
    const auto event = status_event(receiver, "remote");
    ASSERT_TRUE(event) << c.key;
    const base::Json listed = list();
    const base::Json row = server_of(listed, "remote");
    EXPECT_EQ(row["status"], "needs_auth") << c.key << ": " << row;
    const std::string error = row.value("error", "");
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.key;
    }
    EXPECT_FALSE(error.contains("SECRET")) << c.key << ": " << error;
    EXPECT_FALSE(error.contains("<html")) << c.key << ": " << error;
    std::string envelope;
    serialize_bus_event(envelope, *event);
    recorded[std::string("list_mcp_servers#before_") + c.key] = before;
    recorded[std::string("list_mcp_servers#") + c.key] = listed;
    recorded[std::string("event#") + c.key] = ConnectorsRig::json(envelope);
  }
  const base::Json denied = server_of(recorded["list_mcp_servers#denied_markup"], "remote");
  EXPECT_EQ(denied["error"], "需要登录：授权被拒绝或失败：access_denied: " + markup) << denied;
  EXPECT_FALSE(rig_.app->hub->token_store().get("remote"));
  EXPECT_FALSE(log.text().contains("SECRET")) << log.text();

  if (const char* file = std::getenv("TV_CONNECTOR_LOGIN_OUTSIDE_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << recorded.dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

// A callback that does not carry the log-in's state is answered and ignored: it neither takes the
// log-in nor changes any row, this connector's or another's; a log-in replaced by a newer one says
// nothing of its own end, so that the newer one's row is not told of a refusal it did not have.
TEST_F(DispatchOAuthFailure, AForgedCallbackAndAReplacedLogInLeaveTheRowsAndTheNewerLogIn) {
  add_remote("cid");
  rig_.ok(p::AddMcpServer{"other",
                          {{"type", "http"},
                           {"url", auth_.issuer() + "/other"},
                           {"enabled", false},
                           {"oauth", {{"client_id", "cid"}}}},
                          std::nullopt});
  const std::string other_url = rig_.ok(p::McpAuthStart{"other"})["authorization_url"].get<std::string>();
  const std::string other_state = value_of(query_of(other_url), "state");
  const base::Json before = list();

  const std::string url = start();
  const std::string redirect = value_of(query_of(url), "redirect_uri");
  // Each is told that nothing was kept: no page says the log-in was completed.
  const std::pair<std::string, const char*> forged_callbacks[] = {
      {redirect + "?error=access_denied&state=forged", mcp::kLoginFailurePage},
      {redirect + "?error=access_denied&state=" + other_state, mcp::kLoginFailurePage},
      {redirect + "?code=stolen&state=" + other_state, mcp::kLoginNotStoredPage},
      {redirect + "?code=stolen", mcp::kLoginNotStoredPage},
  };
  for (const auto& [forged, page] : forged_callbacks) {
    const net::HttpClientResponse answer = get(forged);
    EXPECT_EQ(answer.status, 200u) << forged;
    EXPECT_EQ(answer.body, page) << forged;
  }
  EXPECT_FALSE(rig_.app->hub->token_store().get("remote"));
  // The first log-in is replaced; its browser's refusal then arrives.
  auth_.deny_next();
  const std::string first_back = authorize(url);
  const std::string second = start();
  auto receiver = rig_.app->bus.subscribe();
  EXPECT_EQ(get(first_back).status, 200u);
  // The newer log-in completes; the first status event is its own.
  EXPECT_EQ(get(authorize(second)).status, 200u);
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig_.app->hub->token_store().get("remote").has_value(); }));
  const auto event = status_event(receiver, "remote");
  ASSERT_TRUE(event);
  const auto& changed = std::get<EventKind::McpStatusChanged>(event->event.kind);
  EXPECT_NE(changed.status, "needs_auth") << changed.error.value_or("");
  EXPECT_EQ(server_of(list(), "other"), server_of(before, "other"));
  EXPECT_TRUE(rig_.app->hub->pending_oauth_logins().find("other"));
  EXPECT_TRUE(auth_.token_refusals().empty());
}

class DispatchBrowserLogin : public ::testing::Test {
 protected:
  void add(const std::string& name, std::optional<std::string> source, std::optional<std::string> page) {
    auto entry = *mcp::decode_server_entry_value(
        base::Json{{"type", "http"}, {"url", "https://example.com/" + name}, {"enabled", false}});
    entry.source = std::move(source);
    entry.authorize_url = std::move(page);
    ASSERT_TRUE(rig_.app->hub->add_user_connector(name, entry));
  }
  ConnectorsRig rig_;
};

TEST_F(DispatchBrowserLogin, CookieLogInRefusalsStartAndCancel) {
  add("hand", std::nullopt, "https://login.example/page");
  add("bare", std::nullopt, std::nullopt);
  add("shop", "market:shop", "https://login.example/page?x=1");
  EXPECT_EQ(rig_.error(p::McpCookieLoginStart{"hand"}).text,
            "浏览器授权仅对市场或插件安装的连接器开放——手动添加的连接器请在 Header 中手工填入 Cookie");
  EXPECT_EQ(rig_.error(p::McpCookieLoginStart{"bare"}).text,
            "该连接器不支持浏览器授权——请在 Header 中手工填入 Cookie");
  EXPECT_EQ(rig_.error(p::McpCookieLoginStart{"none"}).text, "未知连接器：「none」");

  const std::string url = rig_.ok(p::McpCookieLoginStart{"shop"})["authorization_url"].get<std::string>();
  const Pairs query = query_of(url);
  EXPECT_EQ(value_of(query, "x"), "1");
  EXPECT_EQ(value_of(query, "callback"), "sorvanti://oauth/callback");
  EXPECT_FALSE(value_of(query, "state").empty());
  EXPECT_TRUE(rig_.app->hub->browser_logins().find("shop"));
  EXPECT_EQ(rig_.ok(p::McpCookieLoginCancel{"shop"}).dump(), R"({"status":"cancelled"})");
  EXPECT_FALSE(rig_.app->hub->browser_logins().find("shop"));
  EXPECT_EQ(rig_.ok(p::McpCookieLoginCancel{"shop"}).dump(), R"({"status":"cancelled"})");
}

TEST_F(DispatchBrowserLogin, PackageRenewalRefusals) {
  EXPECT_EQ(rig_.error(p::PluginAuthStart{"demo"}),
            (AppError{AppErrorKind::BadRequest, "「demo」未安装——首次安装走市场页"}));
  rig_.app->market = nullptr;
  EXPECT_EQ(rig_.error(p::PluginAuthStart{"demo"}),
            (AppError{AppErrorKind::BadRequest, "市场功能未就绪，请重启应用"}));
  rig_.app->hub = nullptr;
  for (const AppError& error :
       {rig_.error(p::McpCookieLoginStart{"x"}), rig_.error(p::McpCookieLoginCancel{"x"}),
        rig_.error(p::McpAuthStart{"x"}), rig_.error(p::McpAuthCallback{"x", "a#b"}),
        rig_.error(p::McpConnect{"x"}), rig_.error(p::ListMcpServers{})})
    EXPECT_EQ(error, (AppError{AppErrorKind::BadRequest, "连接器功能未就绪，请重启应用"}));
}

TEST_F(DispatchBrowserLogin, PackageRenewalStartsTheLogInOfTheFirstHttpConnector) {
  const auto& market = *rig_.app->market;
  dispatch_connectors_rig::write_text(
      market.installed_path(),
      R"({"installed":[{"type":"plugin","name":"kit","version":"1","market":"builtin","installed_at":"x"}]})");
  const auto write_manifest = [&](const base::Json& manifest) {
    dispatch_connectors_rig::write_text(plugin_dir_path(market, "kit") / "zel-plugin" / "plugin.json",
                                        manifest.dump());
  };
  const base::Json stdio = {{"type", "stdio"}, {"command", "x"}};
  base::Json manifest = {{"name", "kit"}, {"login_url", "https://login.example/kit"}};
  manifest["mcpServers"] = base::Json::object();
  manifest["mcpServers"]["s"] = stdio;
  write_manifest(manifest);
  EXPECT_EQ(rig_.error(p::PluginAuthStart{"kit"}).text, "「kit」没有 http 连接器，无需浏览器授权");
  manifest["mcpServers"]["b"] = {{"type", "http"}, {"url", "https://b.example/mcp"}};
  manifest["mcpServers"]["a"] = {{"type", "http"}, {"url", "https://a.example/mcp"}};
  write_manifest(manifest);

  const std::string first = rig_.ok(p::PluginAuthStart{"kit"})["authorization_url"].get<std::string>();
  EXPECT_TRUE(first.starts_with("https://login.example/kit?callback=sorvanti"));
  const std::string second = rig_.ok(p::PluginAuthStart{"kit"})["authorization_url"].get<std::string>();
  auto pending = rig_.app->hub->browser_logins().find("b");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state, value_of(query_of(second), "state"));
  EXPECT_NE(pending->state, value_of(query_of(first), "state"));
  const auto* entry = std::get_if<PendingEntryLogin>(&pending->kind);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->context.dump(),
            R"({"ty":"plugin","name":"kit","mode":"reauth","gated_servers":["b","a"]})");

  manifest.erase("login_url");
  write_manifest(manifest);
  EXPECT_EQ(rig_.error(p::PluginAuthStart{"kit"}).text, "「kit」未配置授权页，无法发起授权");
  fs::remove_all(plugin_dir_path(market, "kit"));
  EXPECT_EQ(rig_.error(p::PluginAuthStart{"kit"}).text, "插件「kit」文件不完整，请卸载后重新安装");
}

TEST_F(DispatchBrowserLogin, ACallBackLinkHandedOverByALaterStartCompletesThePendingLogIn) {
  add("shop", "market:shop", "https://login.example/page");
  const std::string url = rig_.ok(p::McpCookieLoginStart{"shop"})["authorization_url"].get<std::string>();
  const std::string state = value_of(query_of(url), "state");
  const auto shop_cookie = [&] {
    auto entry = rig_.app->hub->user_connector_config("shop");
    const auto& headers = std::get<mcp::HttpTransport>(entry->transport).headers;
    auto found = headers.find("Cookie");
    return found == headers.end() ? std::string() : found->second;
  };

  std::atomic<int> delivered = 0;
  auto running = shell::SingleInstance::claim(rig_.dir.path() / "instance", {{"app"}, "/"},
                                              [&](shell::InstanceMessage message) {
                                                if (auto link = login_callback_argument(message.argv))
                                                  deliver_app_login_callback(*rig_.app, *link);
                                                ++delivered;
                                              });
  ASSERT_TRUE(running && running->primary);
  const auto later_start = [&](std::string link) {
    auto claim = shell::SingleInstance::claim(rig_.dir.path() / "instance", {{"app", std::move(link)}, "/"},
                                              [](shell::InstanceMessage) {});
    ASSERT_TRUE(claim && claim->handed_over);
  };

  // A link with a state nobody waits for changes nothing; the pending log-in stays.
  later_start("sorvanti://oauth/callback?state=forged&cookie=sid%3Devil");
  ASSERT_TRUE(ConnectorsRig::until([&] { return delivered == 1; }));
  EXPECT_TRUE(rig_.app->hub->browser_logins().find("shop"));

  later_start("sorvanti://oauth/callback?state=" + state + "&cookie=sid%3D42");
  ASSERT_TRUE(ConnectorsRig::until([&] { return shop_cookie() == "sid=42"; })) << shop_cookie();
  EXPECT_FALSE(rig_.app->hub->browser_logins().find("shop"));
}

TEST(LoginCallbackArgument, OnlyTheCallBackLinkIsTaken) {
  EXPECT_EQ(login_callback_argument({"app", "--hidden", "sorvanti://oauth/callback?state=a&cookie=b"}),
            "sorvanti://oauth/callback?state=a&cookie=b");
  EXPECT_FALSE(login_callback_argument({"app", "sorvanti://oauth/callbackx?state=a", "https://x/?sorvanti"}));
}

}  // namespace
}  // namespace agent::app::dispatch_login_test
