// Log-ins of one connector started one after another whose answers arrive out of order, beside a
// second connector logging in at the same time: an older log-in's refused code exchange that ends
// after a newer log-in started says nothing on the row, whether the newer one is still pending or
// has already connected; the other connector's row and log-in are left as they were.
#include <gtest/gtest.h>

#include <future>

#include "agent/app/connectors/connector_login.hpp"
#include "agent/app/protocol/connector_commands.hpp"
#include "agent/app/protocol/connector_login_commands.hpp"
#include "agent/app/protocol/dispatch_connectors_rig.hpp"
#include "agent/app/protocol/login_browser.hpp"
#include "agent/app/protocol/workspace_commands.hpp"
#include "agent/app/workspaces/workspace_connectors.hpp"
#include "fakes/fake_auth_server.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "support/log_capture.hpp"

namespace agent::app::dispatch_login_order_test {
namespace {

using dispatch_connectors_rig::ConnectorsRig;
namespace fs = std::filesystem;
namespace p = protocol;
using login_browser::Pairs;
using login_browser::query_of;
using login_browser::value_of;

class DispatchLoginOrder : public ::testing::Test {
 protected:
  void add(const std::string& name, const std::string& path = {}) {
    rig_.ok(p::AddMcpServer{name,
                            {{"type", "http"},
                             {"url", auth_.issuer() + "/" + (path.empty() ? name : path)},
                             {"enabled", false},
                             {"oauth", {{"client_id", "cid"}}}},
                            std::nullopt});
  }
  // One plain GET that follows no redirect, as the browser makes it.
  net::HttpClientResponse get(const std::string& url) {
    return login_browser::get(rig_.runtime.executor(), url);
  }
  // The authorisation page's redirect back to the log-in's listener.
  std::string authorize(const std::string& url) {
    return std::string(get(url).headers.find("Location").value_or(""));
  }
  std::string start(const std::string& name) {
    return rig_.ok(p::McpAuthStart{name})["authorization_url"].get<std::string>();
  }
  base::Json row(const std::string& name) {
    const base::Json reply = ConnectorsRig::json(rig_.request(R"({"cmd":"list_mcp_servers"})"));
    for (const auto& server : reply["data"]["servers"])
      if (server["name"] == name) return server;
    ADD_FAILURE() << reply;
    return {};
  }
  // The browser answers `back` and its code exchange is held at the token endpoint; the browser
  // waits for its page meanwhile.
  void answer_held(const std::string& back) {
    const int before = auth_.held_token_requests();
    auth_.hold_next_token();
    page_ = login_browser::start_get(rig_.runtime.executor(), back);
    ASSERT_TRUE(ConnectorsRig::until([&] { return auth_.held_token_requests() == before + 1; }));
  }
  // The held exchange is released and refused; returns once its end was logged.
  void refuse_held(test_support::LogCapture& log) {
    const std::size_t ended = count(log.text(), "换 token 失败");
    auth_.answer_next_token(400, "application/json", R"({"error":"invalid_grant"})");
    auth_.release_token();
    ASSERT_TRUE(ConnectorsRig::until([&] { return count(log.text(), "换 token 失败") == ended + 1; }));
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++found;
    return found;
  }

  ConnectorsRig rig_;
  fakes::FakeAuthServer auth_{rig_.runtime.executor()};
  // The browser's redirect back, answered once the log-in ended.
  std::future<net::HttpClientResponse> page_;
};

TEST_F(DispatchLoginOrder, AnOlderLogInsRefusalThatArrivesLastLeavesTheRowToTheNewerOne) {
  test_support::LogCapture log;
  add("remote");
  add("other");
  const std::string other_url = start("other");
  const base::Json other_before = row("other");

  // First log-in: the browser answers, the exchange is held; a second log-in starts meanwhile.
  const base::Json before = row("remote");
  answer_held(authorize(start("remote")));
  const std::string second = start("remote");
  const std::string second_state = value_of(query_of(second), "state");
  refuse_held(log);
  EXPECT_EQ(row("remote"), before);
  ASSERT_TRUE(rig_.app->hub->pending_oauth_logins().find("remote"));
  EXPECT_EQ(rig_.app->hub->pending_oauth_logins().find("remote")->state, second_state);

  // The second log-in's exchange is held; a third starts and connects before it is refused.
  answer_held(authorize(second));
  EXPECT_EQ(get(authorize(start("remote"))).status, 200u);
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig_.app->hub->token_store().get("remote").has_value(); }));
  ASSERT_TRUE(ConnectorsRig::until([&] { return row("remote").value("status", "") != "needs_auth"; }));
  refuse_held(log);
  const base::Json after = row("remote");
  EXPECT_NE(after.value("status", ""), "needs_auth") << after;
  EXPECT_FALSE(after["error"].is_string() && after["error"].get<std::string>().contains("token")) << after;
  EXPECT_TRUE(rig_.app->hub->token_store().get("remote"));

  // The other connector's log-in is untouched by all of it, and still completes.
  EXPECT_EQ(row("other"), other_before);
  EXPECT_EQ(get(authorize(other_url)).status, 200u);
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig_.app->hub->token_store().get("other").has_value(); }));
}

// A log-in withdrawn by its deadline just before the browser's answer reaches it (the listener may
// still be open for a moment): the late answer is not taken (no token is fetched, no log-in is
// left pending) and the row stays as the deadline left it; the next log-in completes.
TEST_F(DispatchLoginOrder, ABrowserAnswerAfterTheDeadlineTakesNoToken) {
  add("remote");
  rig_.app->browser_login_limit = std::chrono::milliseconds(20);
  const std::string url = start("remote");
  ASSERT_TRUE(ConnectorsRig::until([&] { return !rig_.app->hub->pending_oauth_logins().find("remote"); }));
  const base::Json timed_out = row("remote");
  const std::size_t asked = auth_.token_requests().size();
  (void)get(authorize(url));  // refused, or answered and ignored
  EXPECT_EQ(auth_.token_requests().size(), asked);
  EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("remote"));
  EXPECT_FALSE(rig_.app->hub->token_store().get("remote"));
  EXPECT_EQ(row("remote"), timed_out);

  rig_.app->browser_login_limit = kBrowserLoginLimit;
  EXPECT_EQ(get(authorize(start("remote"))).status, 200u);
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig_.app->hub->token_store().get("remote").has_value(); }));
}

// A connector removed and added again under its name, at another address, while its log-in is
// pending or in its code exchange: the old log-in's success stores no token for the new connector,
// its refusal says nothing on the new row, its late browser answer fetches no token; the new
// connector's own log-in completes.
TEST_F(DispatchLoginOrder, ALogInOfARemovedConnectorLeavesTheNewOneOfItsNameAlone) {
  test_support::LogCapture log;
  const auto replace = [&](const std::string& path) {
    rig_.ok(p::RemoveMcpServer{"remote", std::nullopt});
    EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("remote"));
    add("remote", path);
  };
  add("remote");

  // In its exchange, then granted.
  answer_held(authorize(start("remote")));
  replace("elsewhere-1");
  base::Json before = row("remote");
  auth_.release_token();
  ASSERT_TRUE(ConnectorsRig::until([&] {
    return log.text().contains("登录已撤回（remote）") || log.text().contains("登录成功（remote）");
  }));
  EXPECT_FALSE(rig_.app->hub->token_store().get("remote"));
  EXPECT_EQ(row("remote"), before);

  // In its exchange, then refused.
  answer_held(authorize(start("remote")));
  replace("elsewhere-2");
  before = row("remote");
  refuse_held(log);
  EXPECT_EQ(row("remote"), before);

  // Still waiting for the browser, which answers late.
  const std::string url = start("remote");
  replace("elsewhere-3");
  before = row("remote");
  const std::size_t asked = auth_.token_requests().size();
  (void)get(authorize(url));  // refused, or answered and ignored
  EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("remote"));
  EXPECT_EQ(row("remote"), before);

  EXPECT_EQ(get(authorize(start("remote"))).status, 200u);
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig_.app->hub->token_store().get("remote").has_value(); }));
  EXPECT_EQ(auth_.token_requests().size(), asked + 1);
}

// An update that points the connector elsewhere withdraws its log-in, as its removal does; one
// that changes neither its address nor its log-in settings leaves the log-in to complete. A
// workspace connector that leaves withdraws its log-in too.
TEST_F(DispatchLoginOrder, AnUpdateElsewhereOrAWorkspaceConnectorLeavingWithdrawsItsLogIn) {
  test_support::LogCapture log;
  const auto config = [&](const std::string& path) {
    return base::Json{{"type", "http"},
                      {"url", auth_.issuer() + "/" + path},
                      {"enabled", false},
                      {"oauth", {{"client_id", "cid"}}}};
  };
  const auto granted = [&](const std::string& name) {
    auth_.release_token();
    ASSERT_TRUE(ConnectorsRig::until([&] {
      return log.text().contains("登录已撤回（" + name + "）") ||
             log.text().contains("登录成功（" + name + "）");
    }));
  };
  add("remote");
  answer_held(authorize(start("remote")));
  rig_.ok(p::UpdateMcpServer{"remote", config("elsewhere"), std::nullopt});
  EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("remote"));
  base::Json before = row("remote");
  granted("remote");
  EXPECT_FALSE(rig_.app->hub->token_store().get("remote"));
  EXPECT_EQ(row("remote"), before);

  // Only its description changed: the log-in stays and completes.
  const std::string url = start("remote");
  base::Json described = config("elsewhere");
  described["description"] = "同一个服务器";
  rig_.ok(p::UpdateMcpServer{"remote", described, std::nullopt});
  ASSERT_TRUE(rig_.app->hub->pending_oauth_logins().find("remote"));
  EXPECT_EQ(get(authorize(url)).status, 200u);
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig_.app->hub->token_store().get("remote").has_value(); }));

  // A workspace connector whose workspace is distrusted while its exchange is held.
  const fs::path folder = rig_.dir.path() / "ws";
  fs::create_directories(folder);
  rig_.ok(p::AddLocalWorkspace{folder.string(), "ws"});
  dispatch_connectors_rig::write_text(folder / ".agents" / "mcp.json",
                                      base::Json{{"wsc", config("wsc")}}.dump());
  std::vector<std::string> digests;
  for (const auto& item : ws_mcp_load(TrustStore(rig_.app->mcp_trust_file), folder))
    digests.push_back(item.digest);
  ASSERT_EQ(rig_.ok(p::WsMcpTrust{folder.string(), digests, true})["trusted"], true);
  ASSERT_TRUE(rig_.app->hub->ws_connector_root("wsc"));
  answer_held(authorize(start("wsc")));
  ASSERT_EQ(rig_.ok(p::WsMcpTrust{folder.string(), digests, false})["trusted"], false);
  ASSERT_FALSE(rig_.app->hub->ws_connector_root("wsc"));
  EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("wsc"));
  granted("wsc");
  EXPECT_FALSE(rig_.app->hub->token_store().get("wsc"));
}

// Token answers that carry a secret where no reader expects one (a header, a description in
// another encoding, a body in UTF-16 or cut short): the row and the log say why the log-in ended,
// never the secret.
TEST_F(DispatchLoginOrder, TokenAnswersWithSecretsInOtherPlacesAndEncodingsSayNoSecret) {
  test_support::LogCapture log;
  add("remote");
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string(R"({"access_token":"SECRET-2"})")) utf16 += std::string{c, '\0'};
  struct Case {
    unsigned status;
    std::string body;
    Pairs headers;
  };
  const Case cases[] = {
      {400, "{\"error\":\"invalid_grant\",\"error_description\":\"sk-SECRET-1 r\xe9voqu\xe9\"}", {}},
      {200, utf16, {}},
      {200, R"({"access_token":5,"note":"SECRET-3"})", {}},
      {200, R"({"a":"\uZZZZ SECRET-4"})", {}},
      {200, "SECRET-5", {}},
      {200, R"({"access_token":"SECRET-6")", {}},
      {401,
       R"({"error_description":"SECRET-7"})",
       {{"WWW-Authenticate", R"(Bearer error="invalid_token", error_description="SECRET-7")"}}},
      {200, R"({"error":"SECRET-8\u0000"})", {{"X-Token", "SECRET-8"}, {"Set-Cookie", "s=SECRET-8"}}},
      {200, "{\"error_description\":\"SECRET-9 \xe9\"}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t ended = count(log.text(), "换 token 失败");
    auth_.answer_next_token(c.status, "application/json", c.body, c.headers);
    EXPECT_EQ(get(authorize(start("remote"))).status, 200u);
    ASSERT_TRUE(ConnectorsRig::until([&] { return count(log.text(), "换 token 失败") == ended + 1; }));
    ASSERT_TRUE(ConnectorsRig::until([&] { return row("remote").value("status", "") == "needs_auth"; }));
    const base::Json after = row("remote");
    ASSERT_TRUE(after["error"].is_string()) << after;
    EXPECT_FALSE(after["error"].get<std::string>().contains("SECRET")) << after;
  }
  EXPECT_FALSE(rig_.app->hub->token_store().get("remote"));
  EXPECT_FALSE(log.text().contains("SECRET")) << log.text();
}

}  // namespace
}  // namespace agent::app::dispatch_login_order_test
