// The portal account commands through the protocol entry against the fake portal: texts of every
// refusal, the log-in with its sealed session file, registration, the password change and log-out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/workbench/policy_methods.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_account_test {
namespace {

using dispatch_rig::DispatchRig;
using dispatch_rig::WithPortal;

// Builds the whole expected reply, so the tests compare it character for character, key order
// included. The message is spliced in unescaped, so it must hold no quote or backslash.
std::string auth_failure(const std::string& message) {
  return R"({"ok":false,"error":{"code":"auth_error","message":")" + message + "\"}}";
}

TEST(DispatchAccounts, WithoutAPortalTheLocalCommandsStillAnswer) {
  DispatchRig rig;
  EXPECT_EQ(rig.request(R"({"cmd":"login","username":"ann","password":"x"})"),
            auth_failure("未配置认证服务"));
  EXPECT_EQ(rig.request(R"({"cmd":"register","username":"ann","password":"x"})"),
            auth_failure("未配置认证服务"));
  EXPECT_EQ(rig.request(R"({"cmd":"change_password","old_password":"a","new_password":"b"})"),
            auth_failure("未配置认证服务"));
  // Having nobody signed in is a successful answer with a null user, not an error.
  EXPECT_EQ(rig.request(R"({"cmd":"current_user"})"), R"({"ok":true,"data":{"user":null}})");
  // With no portal, logging out succeeds even though nobody is signed in; with a portal
  // configured, the same request in that state is refused, as the end of the next test shows.
  EXPECT_EQ(rig.request(R"({"cmd":"logout"})"), R"({"ok":true,"data":{"ok":true}})");
}

TEST(DispatchAccounts, LogInSealsTheSessionFileAndLogOutRemovesIt) {
  DispatchRig rig(WithPortal::Yes);
  rig.portal->add_account({"ann", "Pw-12345", R"({"user_id":"u1","username":"ann","roles":["dev"]})"});
  EXPECT_EQ(rig.request(R"({"cmd":"login","username":"ann","password":"wrong"})"),
            auth_failure("用户名或密码错误"));
  // A refused log-in must leave no session file behind.
  EXPECT_FALSE(std::filesystem::exists(rig.root() / "auth.json"));

  // The account above gives neither a nickname nor must_change_password, yet the reply carries
  // both, as null and false.
  const std::string user =
      R"({"user_id":"u1","username":"ann","nickname":null,"roles":["dev"],"must_change_password":false})";
  // The name is padded on purpose: the portal must receive "ann", which the body check below
  // confirms.
  EXPECT_EQ(rig.request(R"({"cmd":"login","username":"  ann ","password":"Pw-12345"})"),
            R"({"ok":true,"data":{"user":)" + user + "}}");
  const auto sent = rig.portal->requests_to("/api/auth/login");
  // Two requests, because the wrong password was also put to the portal; back() is therefore the
  // successful attempt.
  ASSERT_EQ(sent.size(), 2u);
  const base::Json body = DispatchRig::parse(sent.back().body);
  EXPECT_EQ(body["username"], "ann");
  EXPECT_EQ(body["password"], "Pw-12345");
  EXPECT_EQ(rig.request(R"({"cmd":"current_user"})"), R"({"ok":true,"data":{"user":)" + user + "}}");

  const std::string file = test_support::read_file(rig.root() / "auth.json");
  // Neither string may be readable in the file. tok-ann is what the password-change test sees sent
  // as the bearer token.
  EXPECT_EQ(file.find("tok-ann"), std::string::npos);
  EXPECT_EQ(file.find("ref-ann"), std::string::npos);
  EXPECT_TRUE(rig.keyring->entries.contains(kAuthSealKeyUser));

  EXPECT_EQ(rig.request(R"({"cmd":"logout"})"), R"({"ok":true,"data":{"ok":true}})");
  EXPECT_FALSE(std::filesystem::exists(rig.root() / "auth.json"));
  EXPECT_EQ(rig.request(R"({"cmd":"logout"})"),
            R"({"ok":false,"error":{"code":"auth_error","message":"未登录：请先登录门户账号"}})");
}

// A failing envelope without a message of its own reaches the user in Chinese, whatever status
// carried it.
TEST(DispatchAccounts, AFailingEnvelopeWithoutAMessageReadsInChinese) {
  DispatchRig rig(WithPortal::Yes);
  for (const unsigned status : {200u, 500u}) {
    // The answer is queued for the next log-in alone, so each status needs its own call.
    rig.portal->answer_next("/api/auth/login", status, R"({"code":5})");
    EXPECT_EQ(rig.request(R"({"cmd":"login","username":"ann","password":"x"})"), auth_failure("未知错误"))
        << status;
  }
}

TEST(DispatchAccounts, RegistrationChecksThePasswordThenLogsTheNewUserIn) {
  DispatchRig rig(WithPortal::Yes);
  const auto attempt = [&](const std::string& password) {
    return rig.request(R"({"cmd":"register","username":"cat","password":")" + password + "\"}");
  };
  // This password also lacks a digit and a special character; the missing capital is what gets
  // reported.
  EXPECT_EQ(attempt("短密码"), auth_failure("密码必须包含大写字母"));
  // Capital, small letters and digit are all present, so only the last rule can fail: the trailing
  // space does not count as a special character.
  EXPECT_EQ(attempt("Abcdefg1 "), auth_failure("密码必须包含特殊字符"));
  // Both refusals came before any request was sent. This must be checked before the attempts
  // below, which do reach the portal.
  EXPECT_TRUE(rig.portal->requests_to("/api/auth/register").empty());
  rig.portal->set_register_open(false);
  // The password meets the rules here, so the refusal can only come from registration being
  // closed; the same password succeeds once it is open.
  EXPECT_EQ(attempt("Abcdef1!"), auth_failure("注册未开放：当前环境未启用自助注册，请联系管理员创建账号"));
  rig.portal->set_register_open(true);
  const base::Json joined = DispatchRig::parse(attempt("Abcdef1!"));
  EXPECT_EQ(joined["data"]["user"]["username"], "cat");
  // No login command was sent: registering alone made cat the current user.
  EXPECT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"current_user"})"))["data"]["user"]["username"], "cat");
}

TEST(DispatchAccounts, PasswordChangeRefusalsThenRelogin) {
  DispatchRig rig(WithPortal::Yes);
  rig.portal->add_account({"ann", "Pw-12345", R"({"user_id":"u1","username":"ann"})"});
  // The later steps need a signed-in session, so the test stops here if there is none.
  ASSERT_EQ(
      DispatchRig::parse(rig.request(R"({"cmd":"login","username":"ann","password":"Pw-12345"})"))["ok"],
      true);
  const auto change = [&](const std::string& old_password, const std::string& new_password) {
    return rig.request(R"({"cmd":"change_password","old_password":")" + old_password +
                       R"(","new_password":")" + new_password + "\"}");
  };
  EXPECT_EQ(change("", "Qw-98765"), auth_failure("请输入旧密码和新密码"));
  // Pw-12345 meets the password rules, so only its being equal to the old one can refuse it.
  EXPECT_EQ(change("Pw-12345", "Pw-12345"), auth_failure("新密码不能与旧密码相同"));
  EXPECT_EQ(change("Pw-12345", "qw-98765"), auth_failure("密码必须包含大写字母"));
  // All three refusals were decided locally, which is also why exactly one request is expected
  // after the accepted change.
  EXPECT_TRUE(rig.portal->requests_to("/api/auth/change-password").empty());

  EXPECT_EQ(change("Pw-12345", "Qw-98765"), R"({"ok":true,"data":{"changed":true,"relogin":true}})");
  const auto sent = rig.portal->requests_to("/api/auth/change-password");
  ASSERT_EQ(sent.size(), 1u);
  // A missing header becomes an empty string and fails the comparison.
  EXPECT_EQ(sent[0].headers.find("authorization").value_or(""), "Bearer tok-ann");
  EXPECT_EQ(sent[0].body, R"({"old_password":"Pw-12345","new_password":"Qw-98765"})");
  // The change ends the local session too, matching the relogin flag in the reply.
  EXPECT_EQ(rig.request(R"({"cmd":"current_user"})"), R"({"ok":true,"data":{"user":null}})");
}

// Sign-ins change the policy's caller identity while the approval policy is switched over and over
// on another thread: neither ever puts back a value the other replaced.
TEST(PolicyIdentityRace, SignInsRacingSetPolicyKeepBothChanges) {
  DispatchRig rig(WithPortal::Yes);
  constexpr int kUsers = 40;
  for (int k = 1; k <= kUsers; ++k) {
    const std::string n = std::to_string(k);
    rig.portal->add_account(
        {"user" + n, "Pw-12345", R"({"user_id":"u)" + n + R"(","username":"user)" + n + R"(","roles":[]})"});
  }
  Agent& agent = *rig.app->agent;
  std::atomic<bool> signing_in{true};
  std::atomic<int> approvals_lost{0};
  // Not atomic: only the switching thread writes it, and it is read after the inner block has
  // ended and joined that thread.
  ApprovalPolicy last = ApprovalPolicy::Full;
  {
    std::jthread switching([&] {
      for (int i = 0; signing_in.load(); ++i) {
        // Alternating values make each pass a real change: Auto for i = 0, Never for i = 1, Auto
        // again for i = 2.
        const ApprovalPolicy approval = i % 2 == 0 ? ApprovalPolicy::Auto : ApprovalPolicy::Never;
        set_policy(agent, approval);
        // Nothing else in the test sets the approval, so a different value read back means a
        // sign-in overwrote it with an older one. It is counted here and asserted after the join.
        if (agent.policy_snapshot().approval != approval) ++approvals_lost;
        last = approval;
      }
    });
    for (int k = 1; k <= kUsers; ++k) {
      const std::string n = std::to_string(k);
      const base::Json reply = DispatchRig::parse(
          rig.request(R"({"cmd":"login","username":"user)" + n + R"(","password":"Pw-12345"})"));
      ASSERT_EQ(reply["ok"], true) << reply;
      // The opposite direction: a policy switch that wrote back an older identity would show the
      // previous user here, such as u6 after user7 signed in.
      EXPECT_EQ(agent.policy_snapshot().identity.user, "u" + n);
    }
    // The loop ends on this flag, so it is cleared before the closing brace, where the jthread is
    // joined.
    signing_in = false;
  }
  EXPECT_EQ(approvals_lost.load(), 0);
  // With both sides finished, the policy must hold the last approval set together with the last
  // user signed in, u40.
  EXPECT_EQ(agent.policy_snapshot().approval, last);
  EXPECT_EQ(agent.policy_snapshot().identity.user, "u" + std::to_string(kUsers));
}

}  // namespace
}  // namespace agent::app::dispatch_account_test
