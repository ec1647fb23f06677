// Edits of a connector while its loopback log-in is pending or in its code exchange: an edit that
// keeps the connector's address and log-in settings (a header, the description) leaves the log-in to
// complete; another client id or authorisation address withdraws it; removing one connector leaves
// another's log-in alone; a removal racing the token answer leaves no token in the key store.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "agent/app/connectors/connector_login.hpp"
#include "agent/app/protocol/connector_commands.hpp"
#include "agent/app/protocol/connector_login_commands.hpp"
#include "agent/app/protocol/dispatch_connectors_rig.hpp"
#include "agent/app/protocol/login_browser.hpp"
#include "agent/mcp/oauth_login.hpp"
#include "fakes/fake_auth_server.hpp"
#include "net/http_client.hpp"
#include "support/log_capture.hpp"

namespace agent::app::dispatch_login_withdraw_test {
namespace {

using dispatch_connectors_rig::ConnectorsRig;
namespace p = protocol;

class DispatchLoginWithdraw : public ::testing::Test {
 protected:
  base::Json config(const std::string& name, const std::string& client = "cid") {
    return base::Json{{"type", "http"},
                      {"url", auth_.issuer() + "/" + name},
                      {"enabled", false},
                      {"oauth", {{"client_id", client}}}};
  }
  void add(const std::string& name) { rig_.ok(p::AddMcpServer{name, config(name), std::nullopt}); }
  net::HttpClientResponse get(const std::string& url) {
    return login_browser::get(rig_.runtime.executor(), url);
  }
  std::string authorize(const std::string& url) {
    return std::string(get(url).headers.find("Location").value_or(""));
  }
  std::string start(const std::string& name) {
    return rig_.ok(p::McpAuthStart{name})["authorization_url"].get<std::string>();
  }
  void answer_held(const std::string& back) {
    const int before = auth_.held_token_requests();
    auth_.hold_next_token();
    page_ = login_browser::start_get(rig_.runtime.executor(), back);
    ASSERT_TRUE(ConnectorsRig::until([&] { return auth_.held_token_requests() == before + 1; }));
  }
  // Releases the held exchange; returns once the log-in of `name` ended, stored or withdrawn.
  void release(test_support::LogCapture& log, const std::string& name) {
    auth_.release_token();
    ASSERT_TRUE(ConnectorsRig::until([&] {
      return log.text().contains("登录已撤回（" + name + "）") ||
             log.text().contains("登录成功（" + name + "）");
    }));
  }
  bool has_token(const std::string& name) { return rig_.app->hub->token_store().get(name).has_value(); }

  ConnectorsRig rig_;
  fakes::FakeAuthServer auth_{rig_.runtime.executor()};
  // The browser's redirect back, answered once the log-in ended.
  std::future<net::HttpClientResponse> page_;
};

TEST_F(DispatchLoginWithdraw, AHeaderOrDescriptionChangedDuringTheExchangeKeepsTheLogIn) {
  test_support::LogCapture log;
  add("remote");
  answer_held(authorize(start("remote")));
  base::Json edited = config("remote");
  edited["headers"] = {{"X-Trace", "1"}};
  edited["description"] = "换了说明";
  rig_.ok(p::UpdateMcpServer{"remote", edited, std::nullopt});
  release(log, "remote");
  EXPECT_TRUE(has_token("remote"));
  EXPECT_FALSE(log.text().contains("登录已撤回（remote）"));

  // Pending in the browser: a header change keeps it too.
  const std::string url = start("remote");
  edited["headers"] = {{"X-Trace", "2"}};
  rig_.ok(p::UpdateMcpServer{"remote", edited, std::nullopt});
  EXPECT_TRUE(rig_.app->hub->pending_oauth_logins().find("remote"));
}

TEST_F(DispatchLoginWithdraw, AnotherClientIdOrAuthorisationAddressWithdrawsTheLogIn) {
  test_support::LogCapture log;
  add("remote");
  answer_held(authorize(start("remote")));
  rig_.ok(p::UpdateMcpServer{"remote", config("remote", "cid-2"), std::nullopt});
  release(log, "remote");
  EXPECT_FALSE(has_token("remote"));
  EXPECT_TRUE(log.text().contains("登录已撤回（remote）"));

  (void)start("remote");
  base::Json pointed = config("remote", "cid-2");
  pointed["authorize_url"] = auth_.issuer() + "/other-login";
  rig_.ok(p::UpdateMcpServer{"remote", pointed, std::nullopt});
  EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("remote"));
}

TEST_F(DispatchLoginWithdraw, RemovingOneConnectorLeavesAnothersLogInAlone) {
  test_support::LogCapture log;
  add("a");
  add("b");
  add("idle");
  rig_.ok(p::RemoveMcpServer{"idle", std::nullopt});  // no log-in pending: nothing else moves
  const std::string a_url = start("a");
  answer_held(authorize(start("b")));
  rig_.ok(p::RemoveMcpServer{"a", std::nullopt});
  EXPECT_FALSE(rig_.app->hub->pending_oauth_logins().find("a"));
  release(log, "b");
  EXPECT_TRUE(has_token("b"));
  EXPECT_FALSE(log.text().contains("登录已撤回（b）"));
  EXPECT_FALSE(has_token("a"));
}

// What the browser is told when it comes back: that the log-in was kept only when its token was
// stored; withdrawn by an edit or a removal during the code exchange, or refused by the token
// endpoint, it says nothing was kept.
TEST_F(DispatchLoginWithdraw, TheBrowserIsToldWhetherTheLogInWasKept) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> during_exchange;
    const char* page;
    bool token;
  };
  const Case cases[] = {
      {"kept",
       [this](const std::string& name) {
         base::Json edited = config(name);
         edited["description"] = "换了说明";
         rig_.ok(p::UpdateMcpServer{name, edited, std::nullopt});
       },
       mcp::kLoginSuccessPage, true},
      {"removed",
       [this](const std::string& name) {
         rig_.ok(p::RemoveMcpServer{name, std::nullopt});
       },
       mcp::kLoginWithdrawnPage, false},
      {"pointed_elsewhere",
       [this](const std::string& name) {
         rig_.ok(p::UpdateMcpServer{name, config(name, "cid-2"), std::nullopt});
       },
       mcp::kLoginWithdrawnPage, false},
      {"refused",
       [this](const std::string&) {
         auth_.answer_next_token(400, "application/json", R"({"error":"invalid_grant"})");
       },
       mcp::kLoginNotStoredPage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add(c.name);
    answer_held(authorize(start(c.name)));
    c.during_exchange(c.name);
    auth_.release_token();
    ASSERT_EQ(page_.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    const net::HttpClientResponse page = page_.get();
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, c.page);
    EXPECT_EQ(has_token(c.name), c.token);
  }
}

// The removal arrives as the token answer is released: whichever comes first, the key store keeps
// no token of the removed connector, and a connector added again under its name has none.
TEST_F(DispatchLoginWithdraw, ARemovalRacingTheTokenAnswerLeavesNoToken) {
  test_support::LogCapture log;
  add("remote");
  answer_held(authorize(start("remote")));
  auth_.release_token();
  rig_.ok(p::RemoveMcpServer{"remote", std::nullopt});
  ASSERT_TRUE(ConnectorsRig::until([&] {
    return log.text().contains("登录已撤回（remote）") || log.text().contains("登录成功（remote）") ||
           log.text().contains("令牌保存失败（remote）");
  }));
  EXPECT_FALSE(has_token("remote"));
  add("remote");
  EXPECT_FALSE(has_token("remote"));
}

}  // namespace
}  // namespace agent::app::dispatch_login_withdraw_test
