// The enforcement point against the fake decide service: the warm-up, fresh, stale and expired
// decisions under an injected monotonic clock, refreshes that never hold a check up, one refresh per
// key, decisions kept per user, the capability gate, and the warm-up that follows a log-in.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/app_callbacks.hpp"
#include "agent/app/portal/data_auth_login.hpp"
#include "agent/app/portal/pep_client.hpp"
#include "agent/app/portal/portal_rig.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace agent::app::pep_client_test {
namespace {

using base::Json;
using portal_rig::PortalRig;
using portal_rig::until;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kDecide = "/api/dataauth/v1/decide";

Json body_of(const fakes::FakePortalServer::Request& request) {
  auto value = base::parse_json_text(request.body, base::decode_json_value);
  return value ? *value : Json();
}

class PepCache : public ::testing::Test {
 protected:
  PortalRig rig;
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  PepClient pep = dataauth_client_new(
      rig.portal->base_url() + "/", "default", "svc", true, rig.client, rig.io.get_executor(),
      [s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(*s)); });
  CallerIdentity u1{"default", "u1", {"dev"}};

  std::size_t decides() const { return rig.portal->requests_to(kDecide).size(); }
  void settle(const CallerIdentity& who, const char* capability) {
    EXPECT_TRUE(rig.run(until([&] { return !pep.refreshing(who.user, capability); })));
  }
};

TEST_F(PepCache, WarmUpAsksTheFiveCapabilitiesInOrder) {
  rig.portal->deny_kind("exec");
  rig.run(pep_cache_warm_up(pep, u1));
  const auto requests = rig.portal->requests_to(kDecide);
  ASSERT_EQ(requests.size(), 5u);
  const char* kinds[] = {"flow", "onto", "report", "exec", "fs"};
  const char* actions[] = {"write", "write", "write", "execute", "write"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(base::write_json_value(body_of(requests[i])),
              std::string(R"({"subject":{"userId":"u1","roles":["dev"],"orgs":[]},"resource":{"kind":")") +
                  kinds[i] + R"(","action":")" + actions[i] + R"("}})");
    EXPECT_EQ(requests[i].headers.find("x-user"), "svc");
    EXPECT_EQ(requests[i].headers.find("x-tenant"), "default");
  }
  EXPECT_FALSE(pep_check(pep, u1, "exec"));
  for (const char* allowed : {"flow:write", "onto:write", "report:write", "fs:write"})
    EXPECT_TRUE(pep_check(pep, u1, allowed)) << allowed;
  // Not gated: allowed without a look-up, even for an unknown user.
  for (const char* free : {"fs:read", "shell", "", "EXEC", "exec "})
    EXPECT_TRUE(pep_check(pep, CallerIdentity{"default", "u9", {}}, free)) << free;
  EXPECT_EQ(decides(), 5u);
}

TEST_F(PepCache, ServiceDownGivesTheFallbackUntilARefreshSucceeds) {
  rig.portal->set_down(true);
  EXPECT_FALSE(pep_check(pep, u1, "exec"));  // nothing known: denied, one refresh
  settle(u1, "exec");
  EXPECT_EQ(decides(), 1u);
  rig.portal->set_down(false);
  *seconds = 299;
  EXPECT_FALSE(pep_check(pep, u1, "exec"));  // the stored failure is fresh: no request
  EXPECT_FALSE(pep.refreshing("u1", "exec"));
  *seconds = 300;
  EXPECT_FALSE(pep_check(pep, u1, "exec"));  // stale: still denied while the refresh runs
  EXPECT_TRUE(pep.refreshing("u1", "exec"));
  settle(u1, "exec");
  EXPECT_EQ(decides(), 2u);
  EXPECT_TRUE(pep_check(pep, u1, "exec"));

  // A stale allow is served while its refresh runs; an expired one is not.
  rig.portal->deny_kind("exec");
  *seconds = 600;
  EXPECT_TRUE(pep_check(pep, u1, "exec"));
  settle(u1, "exec");
  EXPECT_FALSE(pep_check(pep, u1, "exec"));
  rig.portal->allow_kind("exec");
  *seconds = 900;
  EXPECT_FALSE(pep_check(pep, u1, "exec"));
  settle(u1, "exec");
  EXPECT_TRUE(pep_check(pep, u1, "exec"));
  *seconds = 1500;
  EXPECT_FALSE(pep_check(pep, u1, "exec"));  // 600 s old: the fallback
  settle(u1, "exec");
  EXPECT_EQ(decides(), 5u);
}

asio::awaitable<void> check_while_stalled(PepClient pep, CallerIdentity who, fakes::FakePortalServer& portal,
                                          bool& first_answer) {
  first_answer = pep_check(pep, who, "exec");  // answered on the runtime's only thread
  co_await portal.wait_requests(kDecide, 1);   // the request is still held by the service
  portal.release();
}

TEST_F(PepCache, ACheckNeverWaitsForTheService) {
  rig.portal->set_stalled(true);
  bool first_answer = true;
  rig.run(check_while_stalled(pep, u1, *rig.portal, first_answer));
  EXPECT_FALSE(first_answer);
  settle(u1, "exec");
  EXPECT_TRUE(pep_check(pep, u1, "exec"));
}

TEST_F(PepCache, OneRefreshPerKeyAndNoneWithoutARuntime) {
  {
    // Eight threads check the same unknown key at once; the runtime is not running meanwhile.
    std::vector<std::jthread> checkers;
    for (int i = 0; i < 8; ++i) checkers.emplace_back([&] { EXPECT_FALSE(pep_check(pep, u1, "fs:write")); });
  }
  EXPECT_TRUE(pep.refreshing("u1", "fs:write"));
  settle(u1, "fs:write");
  EXPECT_EQ(decides(), 1u);

  PepClient::Options options;
  options.config = dataauth_settings_from_base_url(rig.portal->base_url());
  options.client = rig.client;
  PepClient offline(std::move(options));
  EXPECT_FALSE(offline.refreshing("u1", "exec"));
  EXPECT_FALSE(pep_check(offline, u1, "exec"));
  EXPECT_FALSE(offline.refreshing("u1", "exec"));
  EXPECT_EQ(decides(), 1u);

  PepClient::Options open_options;
  open_options.fail_closed = false;
  EXPECT_TRUE(pep_check(PepClient(std::move(open_options)), u1, "exec"));  // fail-open fallback
}

TEST_F(PepCache, DecisionsAreKeptPerUser) {
  rig.run(pep_cache_warm_up(pep, u1));
  EXPECT_TRUE(pep_check(pep, u1, "exec"));
  const CallerIdentity u2{"default", "u2", {"dev"}};
  EXPECT_FALSE(pep_check(pep, u2, "exec"));  // not u1's decision
  settle(u2, "exec");
  EXPECT_TRUE(pep_check(pep, u2, "exec"));
  // Roles are not part of the key.
  rig.portal->deny_kind("exec");
  EXPECT_TRUE(pep_check(pep, CallerIdentity{"other", "u1", {"none"}}, "exec"));
}

TEST_F(PepCache, GateAsksForTheApplicationIdentityInPlaceOfTheAnonymousCaller) {
  rig.portal->deny_kind("exec");
  rig.run(pep_cache_warm_up(pep, CallerIdentity{"default", "anon", {}}));
  rig.portal->allow_kind("exec");
  rig.run(pep_cache_warm_up(pep, u1));
  auto app_identity = std::make_shared<SharedAuthIdentity>(u1);
  const auto gate = data_access_gate(app_identity, pep);
  EXPECT_TRUE(gate->has_permission(CallerIdentity{"default", "anon", {}}, "exec"));
  app_identity->set(CallerIdentity{"default", "anon", {}});
  EXPECT_FALSE(gate->has_permission(CallerIdentity{"default", "anon", {}}, "exec"));
  EXPECT_TRUE(gate->has_permission(u1, "exec"));  // a named user is asked about as given
  EXPECT_EQ(decides(), 10u);
}

TEST_F(PepCache, LogInWarmsTheCacheForTheNewUserBeforeItIsCurrent) {
  rig.portal->deny_kind("fs");
  auto app_identity = std::make_shared<SharedAuthIdentity>(auth_identity_new("anon"));
  AuthStateParts parts;
  parts.app_identity = app_identity;
  parts.pep = pep;
  auto state = std::make_shared<AuthState>(std::move(parts));
  AuthSession session;
  session.user_id = "u7";
  session.username = "ann";
  session.roles = {"ops"};
  rig.run(apply_data_auth_login(state, session));
  EXPECT_EQ(decides(), 5u);
  EXPECT_EQ(body_of(rig.portal->requests_to(kDecide)[0])["subject"]["roles"], Json::parse(R"(["ops"])"));
  EXPECT_EQ(state->current_session(), session);
  EXPECT_EQ(app_identity->get(), (CallerIdentity{"default", "u7", {"ops"}}));
  const auto gate = data_access_gate(app_identity, pep);
  const CallerIdentity anonymous{"default", "anon", {}};
  EXPECT_FALSE(gate->has_permission(anonymous, "fs:write"));
  EXPECT_TRUE(gate->has_permission(anonymous, "exec"));
  state->logout();
  EXPECT_EQ(app_identity->get(), auth_identity_new("anon"));
  EXPECT_FALSE(gate->has_permission(anonymous, "exec"));  // nothing known of "anon" yet
}

}  // namespace
}  // namespace agent::app::pep_client_test
