// The log-in state: a log-in through the fake portal fills the current user and writes auth.json
// with sealed tokens; log-out empties the user, resets the identities, removes the file, answers
// waiting approvals and questions and runs its hooks; a new state starts logged out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <map>

#include <nlohmann/json.hpp>

#include "agent/app/models/demo_model.hpp"
#include "agent/app/portal/auth_state.hpp"
#include "agent/app/portal/auth_state_file.hpp"
#include "agent/app/portal/data_auth_login.hpp"
#include "agent/app/portal/memory_keyring.hpp"
#include "agent/app/portal/portal_login.hpp"
#include "agent/app/portal/portal_rig.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "crypto/seal.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::portal_session_test {
namespace {

using base::Json;
using portal_rig::PortalRig;
using test_keyring::MemoryKeyring;
namespace asio = boost::asio;

std::string unseal(const MemoryKeyring& keyring, const std::string& text) {
  const auto key = base::hex_decode(keyring.entries.at(kAuthSealKeyUser));
  const auto box = base::base64_decode(text);
  if (!key || !box || key->size() != 32) return "<unreadable>";
  const auto plain = crypto::open(crypto::KeyView(key->data(), 32), *box);
  return plain ? std::string(base::as_text(*plain)) : "<unreadable>";
}

Json read_json(const std::filesystem::path& path) {
  const std::string text = test_support::read_file(path);
  auto value = base::parse_json_text(text, base::decode_json_value);
  return value ? *value : Json();
}

class PortalSession : public ::testing::Test {
 protected:
  PortalRig rig;
  test_support::TempDir dir;
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  std::shared_ptr<ApprovalRegistry> approvals = std::make_shared<ApprovalRegistry>();
  PendingQuestions questions;
  std::shared_ptr<Agent> agent = *AgentBuilder{}.with_model(std::make_shared<DemoModel>()).build();

  PortalSession() {
    rig.portal->add_account({"ann", "pw", R"({"user_id":"u1","username":"ann","roles":["dev"]})"});
    rig.portal->add_account({"bob", "pw", R"({"user_id":"u2","username":"bob","nickname":"鲍勃"})"});
  }

  std::shared_ptr<AuthState> make_state(std::optional<std::filesystem::path> file) {
    AuthStateParts parts;
    parts.session_file = std::move(file);
    parts.agent = agent;
    parts.approvals = approvals;
    parts.questions = questions;
    parts.seal_keys = keyring;
    return std::make_shared<AuthState>(std::move(parts));
  }

  // The dispatcher's steps after the portal accepted the credentials.
  void log_in(const std::shared_ptr<AuthState>& state, const std::string& name) {
    auto reply = rig.run(portal_post_json(rig.client, login_request_body(name, "pw"), rig.portal->base_url(),
                                          "/api/auth/login"));
    ASSERT_TRUE(reply);
    auto session = rig.run(fetch_portal_identity(rig.client, name, rig.portal->base_url(), *reply));
    ASSERT_TRUE(session);
    state->save_auth_state(*session);
    rig.run(apply_data_auth_login(state, *session));
  }
};

TEST_F(PortalSession, LogInGivesTheUserAndASealedSessionFile) {
  const auto file = dir / "auth.json";
  auto state = make_state(file);
  EXPECT_FALSE(state->app_logged_in());
  EXPECT_FALSE(state->current_user());
  log_in(state, "bob");

  ASSERT_TRUE(state->app_logged_in());
  EXPECT_EQ(base::write_json_value(*state->current_user()),
            R"({"user_id":"u2","username":"bob","nickname":"鲍勃","roles":[],"must_change_password":false})");
  EXPECT_EQ(agent->policy_snapshot().identity, (CallerIdentity{"default", "u2", {}}));

  const Json stored = read_json(file);
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "username", "nickname", "roles",
                                            "must_change_password", "access_token", "refresh_token",
                                            "access_expires_at", "refresh_expires_at", "saved_at"}));
  EXPECT_EQ(stored["user_id"], "u2");
  EXPECT_EQ(stored["access_expires_at"], 1700003600);
  EXPECT_GT(stored["saved_at"].get<std::int64_t>(), 1700000000);
  EXPECT_NE(stored["access_token"], "tok-bob");
  EXPECT_EQ(unseal(*keyring, stored["access_token"]), "tok-bob");
  EXPECT_EQ(unseal(*keyring, stored["refresh_token"]), "ref-bob");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(test_support::read_file(file).substr(0, 17), "{\n  \"user_id\": \"u");

  // Nothing reads the file back: a new state over the same file starts logged out.
  auto restarted = make_state(file);
  EXPECT_FALSE(restarted->app_logged_in());
  EXPECT_FALSE(restarted->current_user());
}

TEST_F(PortalSession, TokensAreEmptyWithoutACredentialStore) {
  keyring->unavailable = true;
  const auto file = dir / "auth.json";
  auto state = make_state(file);
  log_in(state, "ann");
  const Json stored = read_json(file);
  EXPECT_EQ(stored["access_token"], "");
  EXPECT_EQ(stored["refresh_token"], "");
  EXPECT_EQ(stored["nickname"], nullptr);
  EXPECT_EQ(stored["roles"], Json::parse(R"(["dev"])"));
  EXPECT_TRUE(state->app_logged_in());
}

TEST_F(PortalSession, AMissingDirectoryIsReportedAndLeavesNoTemporaryFile) {
  const auto file = dir / "gone" / "auth.json";
  auto state = make_state(file);
  testing::internal::CaptureStderr();
  log_in(state, "ann");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[auth] 会话落盘失败（" + file.string() + "）：No such file or directory (os error 2)\n");
  EXPECT_TRUE(state->app_logged_in());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Without a session file a log-in writes nothing and reports nothing.
  auto fileless = make_state(std::nullopt);
  testing::internal::CaptureStderr();
  log_in(fileless, "ann");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fileless->app_logged_in());
}

asio::awaitable<void> ask_approval(std::shared_ptr<ApprovalRegistry> registry, ApprovalAnswer& out) {
  ToolCall call;
  call.id = "c1";
  call.name = "fs_write";
  out = co_await registry->request_approval("s1", std::move(call), "写文件", std::nullopt);
}

TEST_F(PortalSession, LogOutClearsEverythingInOrder) {
  const auto file = dir / "auth.json";
  auto state = make_state(file);
  std::vector<std::string> hooks_ran;
  state->register_logout_hook([&] {
    hooks_ran.push_back(std::string("first:") + (state->app_logged_in() ? "in" : "out") + ":" +
                        (std::filesystem::exists(file) ? "file" : "nofile"));
  });
  state->register_logout_hook([&] { hooks_ran.push_back("second"); });
  log_in(state, "ann");
  ASSERT_TRUE(std::filesystem::exists(file));

  ApprovalAnswer answer{"pending", true, std::nullopt};
  asio::co_spawn(rig.io, ask_approval(approvals, answer), asio::detached);
  auto wait = questions.register_questions("s1", {AskQuestion{}});
  ASSERT_TRUE(
      rig.run(portal_rig::until([&] { return !approvals->pending_approvals_for_session("s1").empty(); })));

  state->logout();
  ASSERT_TRUE(rig.run(portal_rig::until([&] { return answer.by != "pending"; })));
  EXPECT_EQ(answer, (ApprovalAnswer{"user", false, std::nullopt}));
  EXPECT_FALSE(questions.has_pending("s1"));
  EXPECT_FALSE(state->app_logged_in());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(agent->policy_snapshot().identity, (CallerIdentity{"default", "anon", {}}));
  EXPECT_EQ(hooks_ran, (std::vector<std::string>{"first:out:nofile", "second"}));

  // Again, with nobody logged in and no file: nothing fails.
  state->logout();
  EXPECT_EQ(hooks_ran.size(), 4u);
}

TEST_F(PortalSession, AnotherUserClearsTheGrantsOfThePrevious) {
  auto state = make_state(std::nullopt);
  log_in(state, "ann");
  approvals->allow_all_set("s1");
  log_in(state, "ann");  // the same user keeps them
  EXPECT_TRUE(approvals->allows_all("s1"));
  log_in(state, "bob");
  EXPECT_FALSE(approvals->allows_all("s1"));
  EXPECT_EQ(state->current_session()->user_id, "u2");
}

TEST_F(PortalSession, UiConfigTellsWhetherRegistrationIsOffered) {
  EXPECT_EQ(base::write_json_value(make_state(std::nullopt)->ui_config()), R"({"register_enabled":false})");
  AuthStateParts parts;
  parts.register_enabled = true;
  EXPECT_EQ(base::write_json_value(AuthState(std::move(parts)).ui_config()), R"({"register_enabled":true})");
  // Log-out without any neighbour still works.
  AuthState bare{AuthStateParts{}};
  bare.logout();
  EXPECT_FALSE(bare.app_logged_in());
}

}  // namespace
}  // namespace agent::app::portal_session_test
