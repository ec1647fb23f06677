// The account commands against the fake registry (HTTPS with a test CA) and the fake home node,
// which is found by its key through the fake record server as a real node would be.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/ipc/account_bindings.hpp"
#include "app/ipc/app_core.hpp"
#include "app/ipc/proxy_bindings.hpp"
#include "app/pairing/mesh_link_opener.hpp"
#include "app/registry/account_core_rig.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/identity_store.hpp"
#include "fakes/fake_device_registry.hpp"
#include "fakes/fake_https_server.hpp"
#include "fakes/fake_record_server.hpp"
#include "p2p/bind_mode.hpp"

namespace account_commands_test {

using Json = nlohmann::ordered_json;
namespace asio = boost::asio;

class AccountCommands : public ::testing::Test, protected registry_test::AccountCoreRig {
 protected:
  void SetUp() override {
    start_account_node();
    // A fatal failure here skips the test body, but TearDown still runs, so closing has to cope
    // with a half-started rig.
    ASSERT_TRUE(open_account_core());
  }

  void TearDown() override { close_account_core(); }

  // The padded, mixed-case domain and the slash after the registry address make each call using
  // these arguments depend on their being tidied up. An empty user means that the caller has no
  // belief about which key owns the account.
  Json args(const std::string& local, const std::string& password, const std::string& user = "") const {
    return Json{{"local", local},
                {"domain", " Fake.TEST "},
                {"nickname", ""},
                {"password", password},
                {"user", user},
                {"registry", registry->base_url() + "/"},
                {"relayUrls", Json::array()},
                {"pkarrUrl", records->base_url()},
                {"dnsOrigin", nullptr}};
  }

  // Counts everything the node has received since it started, so the numbers in a test add up from
  // call to call.
  std::size_t calls_of(const std::string& method) const {
    const auto commands = node->received_commands();
    return static_cast<std::size_t>(
        std::count_if(commands.begin(), commands.end(), [&](const auto& c) { return c.method() == method; }));
  }

  // A vault that cannot be listed reads as an empty list here.
  std::vector<std::string> identities() {
    auto listed = app::vault::vault_list_identities(core->dir.path(), core->state.vault_key);
    return listed ? *listed : std::vector<std::string>{};
  }
};

TEST_F(AccountCommands, RegistersThenLogsInAgainAfterADisconnect) {
  // Seven characters, but 21 bytes in UTF-8: the refusal shows that the minimum of 8 counts
  // characters and not bytes.
  auto short_password = core->call("account_register", args("ann", "密码密码密码密"));
  EXPECT_EQ(short_password.error, "密码至少 8 位");

  auto registered = core->call("account_register", args(" Ann ", "secret-pw"));
  ASSERT_TRUE(registered.ok) << registered.error;
  const std::string user = registered.value["user"];
  EXPECT_EQ(registered.value, (Json{{"user", user}, {"name", "ann@fake.test"}, {"node", node_hex}}));
  // Registering also connects: the core now answers as the new identity.
  EXPECT_EQ(core->call("my_id").value, user);
  auto bound = devices->account("ann", "fake.test");
  ASSERT_TRUE(bound);
  EXPECT_EQ(p2p::node_id_hex(bound->identity), user);
  EXPECT_TRUE(devices->password_matches("ann", "fake.test", "secret-pw"));

  // The name is taken now: the look-up answers "1" and nothing is made.
  const auto before = identities();
  EXPECT_EQ(core->call("account_register", args("ann", "secret-pw")).error, "name_taken");
  EXPECT_EQ(identities(), before);

  ASSERT_TRUE(core->call("disconnect").ok);
  EXPECT_EQ(core->call("my_id").error, "尚未连接");
  EXPECT_EQ(core->call("account_login", args("ann", "wrong-pw")).error, "bad_password");
  // The log-in picks ann's identity out of the vault again, so the user is the same as before the
  // disconnect.
  auto login = core->call("account_login", args("ANN", "secret-pw"));
  ASSERT_TRUE(login.ok) << login.error;
  // No nickname typed and none in the node's directory: the identity goes by the account name.
  EXPECT_EQ(
      login.value,
      (Json{{"user", user}, {"name", "ann@fake.test"}, {"node", node_hex}, {"nickname", "ann@fake.test"}}));
  EXPECT_EQ(core->call("my_id").value, user);

  // The password change goes over the live connection, checks in their order first.
  const std::pair<std::array<std::string, 4>, std::string> passwd_cases[] = {
      {{"ann", "fake.test", "short", "short"}, "password_short"},
      {{"a b", "fake.test", "same-pass", "same-pass"}, "same_password"},
      {{"a b", "fake.test", "old-pass", "new-pass1"}, "用户名或域名不合法"},
      {{"Ann", " fake.test", "wrong-pw", "new-pass1"}, "bad_password"},
  };
  // The rows pin the order of the checks. "short" twice gives password_short, so length comes
  // before sameness; "a b" with equal passwords gives same_password, so sameness comes before the
  // name; "a b" with different ones reaches the name check. The last row passes all three and is
  // refused for its old password.
  for (const auto& [a, error] : passwd_cases) {
    auto answer = core->call("account_passwd",
                             {{"local", a[0]}, {"domain", a[1]}, {"oldPassword", a[2]}, {"password", a[3]}});
    EXPECT_EQ(answer.error, error) << a[0] << "/" << a[2];
  }
  auto changed = core->call(
      "account_passwd",
      {{"local", "ANN"}, {"domain", "Fake.Test"}, {"oldPassword", "secret-pw"}, {"password", "new secret"}});
  ASSERT_TRUE(changed.ok) << changed.error;
  EXPECT_TRUE(changed.value.is_null());
  EXPECT_TRUE(devices->password_matches("ann", "fake.test", "new secret"));
}

TEST_F(AccountCommands, LogInForAKeyNotHeldLeavesTheLiveConnection) {
  // Bob's account belongs to a key that this core's vault does not hold.
  devices->add_account({"bob", "fake.test", "bob-password", p2p_test::test_key(9).public_key()});
  ASSERT_TRUE(core->connect(node->address()).ok);
  EXPECT_EQ(core->call("account_login", args("bob", "bob-password")).error, "not_key_owner");
  EXPECT_EQ(core->call("my_id").value, core->user);
  // The password was right, so a single name.login was enough to learn the owner; the refusal
  // comes from comparing that key with the local ones.
  EXPECT_EQ(calls_of("name.login"), 1u);
  // The caller's own belief about the key wins when it matches, whatever its case.
  std::string upper = p2p::node_id_hex(p2p_test::test_key(9).public_key());
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto believed = core->call("account_login", args("bob", "bob-password", " " + upper + " "));
  // Connecting that key fails here: this device holds no such identity.
  EXPECT_EQ(believed.error, "用户身份不存在（可能已删除）");
}

// A log-in or a registration through the account registry replaces the live connection the way
// `connect` does: the proxies that ran through the old one stop with it, their ports closed. A log-in
// that is refused leaves both.
TEST_F(AccountCommands, ALogInOrRegistrationThatReplacesTheConnectionStopsItsProxies) {
  ASSERT_TRUE(app::ipc::register_proxy_commands(core->dispatcher(), core->services()));
  auto registered = core->call("account_register", args("ann", "secret-pw"));
  ASSERT_TRUE(registered.ok) << registered.error;
  const std::string provider = p2p::node_id_hex(p2p_test::test_key(8).public_key());
  // Port 0 lets the system pick a free port, and the answer carries the real one. The lambda
  // returns a value, so it cannot use ASSERT_TRUE and throws instead, which gtest reports as a
  // failure.
  const auto start = [&] {
    auto started =
        core->call("llm_proxy_start", {{"args", {{"providerId", provider}, {"listen", "127.0.0.1:0"}}}});
    if (!started.ok) throw std::runtime_error(started.error);
    return started.value["listen"].get<std::string>();
  };
  const auto listening = [](const std::string& listen) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    const auto colon = listen.rfind(':');
    boost::system::error_code error;
    socket.connect({asio::ip::make_address(listen.substr(0, colon)),
                    static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1)))},
                   error);
    return !error;
  };
  const std::pair<const char*, Json> replacers[] = {
      {"account_login", args("ann", "secret-pw")},
      {"account_register", args("bea", "secret-pw")},
  };
  // Each round needs a live connection for its proxy: the first uses the one from registering ann,
  // the second the one that the log-in of the first round made.
  for (const auto& [command, arguments] : replacers) {
    const std::string listen = start();
    ASSERT_TRUE(listening(listen)) << command;
    EXPECT_EQ(core->call("account_login", args("ann", "wrong-pw")).error, "bad_password");
    // Exactly one: the refused log-in stopped nothing, and the proxy of the round before is gone.
    EXPECT_EQ(core->call("llm_proxy_list").value.size(), 1u) << command;
    auto replaced = core->call(command, arguments);
    ASSERT_TRUE(replaced.ok) << command << ": " << replaced.error;
    EXPECT_EQ(core->call("llm_proxy_list").value, Json::array()) << command;
    EXPECT_FALSE(listening(listen)) << command;
  }
}

TEST_F(AccountCommands, ARefusedRegistrationLeavesNoIdentityBehind) {
  // Just the registration is refused; the look-up still reports the name as free, so the command
  // gets as far as name.register.
  node->on("name.register", [](const mesh::Gram&, const mesh::Command&) {
    return fakes::FakeReply::refuse("domain_not_owned");
  });
  const auto before = identities();
  EXPECT_EQ(core->call("account_register", args("cara", "secret-pw")).error,
            "域名已登记，Home Node 尚未同步，请稍后再试。");
  EXPECT_EQ(identities(), before);
  EXPECT_EQ(core->call("my_id").error, "尚未连接");

  // A node without a look-up still gets the registration.
  devices = fakes::FakeDeviceRegistry::install(*node);
  // Must follow the install above, which sets up the registry's own name.lookup again. That
  // install also lifts the name.register refusal from the first half.
  node->on("name.lookup", [](const mesh::Gram&, const mesh::Command&) {
    return fakes::FakeReply::refuse("unknown method: name.lookup");
  });
  auto registered = core->call("account_register", args("cara", "secret-pw"));
  ASSERT_TRUE(registered.ok) << registered.error;
  EXPECT_EQ(identities().size(), before.size() + 1);
}

TEST_F(AccountCommands, ResetTriesLocalSeedsInAscendingOrderUntilTheOwner) {
  // With the identity the core already has, this makes three.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(app::vault::vault_create_identity(core->dir.path(), core->state.vault_key));
  const auto ids = identities();
  ASSERT_EQ(ids.size(), 3u);
  // The middle one is the owner, so trying in ascending order meets one refusal first and never
  // gets to the third.
  auto owner = app::vault::parse_hex32(ids[1]);
  ASSERT_TRUE(owner);
  devices->add_account({"dan", "fake.test", "old-password", *owner});

  EXPECT_EQ(core->call("account_reset", args("dan", "short")).error, "password_short");
  // A well-formed key that the vault does not hold is turned down locally.
  EXPECT_EQ(core->call("account_reset", args("dan", "new-password", std::string(64, 'a'))).error,
            "not_admin_device");
  // A named key is the only one tried, even though another local key owns the account.
  EXPECT_EQ(core->call("account_reset", args("dan", "new-password", ids[2])).error, "not_key_owner");
  // One call for three attempts: the short password and the key not held never reached the node.
  EXPECT_EQ(calls_of("name.reset"), 1u);

  auto reset = core->call("account_reset", args("dan", "new-password"));
  ASSERT_TRUE(reset.ok) << reset.error;
  EXPECT_EQ(reset.value, ids[1]);
  EXPECT_EQ(calls_of("name.reset"), 3u);  // the first got not_key_owner, the second owns it
  EXPECT_TRUE(devices->password_matches("dan", "fake.test", "new-password"));
  EXPECT_EQ(core->call("account_reset", args("nobody", "new-password")).error, "no_such_user");
  // A reset does not connect the core.
  EXPECT_EQ(core->call("my_id").error, "尚未连接");
}

TEST_F(AccountCommands, LookupsOfTheRegistryReachTheUser) {
  registry->answer_json("/api/resolve?domain=gone.test", 200, R"({"domain":"gone.test"})");
  EXPECT_EQ(core->call("account_login",
                       [&] {
                         auto a = args("ann", "secret-pw");
                         a["domain"] = "gone.test";
                         return a;
                       }())
                .error,
            "注册中心没有返回该域名的节点公钥");
  registry->answer_json("/api/resolve?domain=off.test", 404, R"({"error":"域名已停用"})");
  // The right length for a key, but "g" is no hex digit; the user gets the same text as for an
  // answer with no key at all.
  registry->answer_json("/api/resolve?domain=bad.test", 200,
                        R"({"pubkey":")" + std::string(64, 'g') + R"("})");
  const std::pair<const char*, const char*> cases[] = {
      {"off.test", "这个域名已停用。"},
      {"bad.test", "注册中心没有返回该域名的节点公钥"},
      {"a b", "用户名或域名不合法"},
  };
  // No registry answer is set for "a b": the name check has to stop it.
  for (const auto& [domain, text] : cases) {
    auto a = args("ann", "secret-pw");
    a["domain"] = domain;
    EXPECT_EQ(core->call("account_register", a).error, text) << domain;
  }
}

// The new device of a federation with its own discovery service finds the node along the routes it
// is given; the built-in discovery endpoint knows nothing of this node.
TEST_F(AccountCommands, PairingsOpenerFindsTheNodeAlongTheGivenRoutes) {
  app::pairing::MeshLinkOpener opener(runtime.blocking_executor());
  app::pairing::NodeRoutes routes;
  routes.pkarr_url = records->base_url();
  // The test thread blocks in get() while the runtime's own threads run the coroutine.
  auto link =
      asio::co_spawn(runtime.executor(),
                     opener.open(registry->base_url(), "fake.test", crypto::SecretKey::random(), routes),
                     asio::use_future)
          .get();
  ASSERT_TRUE(link) << link.error().message;
  // A call over the link proves that it reaches the node. "0" means that the name is free, where a
  // taken one gives "1".
  auto taken = asio::co_spawn(runtime.executor(),
                              (*link)->call_text("name.lookup", R"({"local":"zed","domain":"fake.test"})"),
                              asio::use_future)
                   .get();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, "0");
}

TEST_F(AccountCommands, PairingsOpenerAsksTheRegistryForADomainsNode) {
  registry->answer_json("/api/resolve?domain=off.test", 404, R"({"error":"域名已停用"})");
  app::pairing::MeshLinkOpener opener(runtime.blocking_executor());
  // Empty routes will do, as the registry's refusal ends the open before a node is looked for.
  auto link = asio::co_spawn(runtime.executor(),
                             opener.open(registry->base_url(), "off.test", crypto::SecretKey::random(), {}),
                             asio::use_future)
                  .get();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "这个域名已停用。");
  // The 36 characters run from the method into the protocol name, so the query must end right
  // after the domain.
  EXPECT_EQ(registry->requests().back().bytes.substr(0, 36), "GET /api/resolve?domain=off.test HTT");
}

TEST_F(AccountCommands, SuggestsDomainsByWhatTheRegistryKnows) {
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back({{"domain", "fa" + std::to_string(i) + ".test"}, {"n", i}});
  registry->answer_json("/api/catalog?q=fa", 200, Json{{"items", twenty}}.dump());
  // The bare 7 is no object and must be dropped, while the two entries that differ only in case
  // both stay.
  registry->answer_json("/api/catalog?q=fake.test", 200,
                        R"({"items":[{"domain":"Fake.Test"},7,{"domain":"fake.test","open":true}]})");
  // The one entry is spelled in capitals, so it does not equal the query and the status is "list".
  // For fake.test it is the lower-case second entry that makes it "exact".
  registry->answer_json("/api/catalog?q=upper.test", 200, R"({"items":[{"domain":"UPPER.test"}]})");
  for (const char* q : {"zz", "zz.test", "off.test"}) {
    registry->answer_json(std::string("/api/catalog?q=") + q, 200, R"({"items":[]})");
  }
  // zz.test resolves and still ends as "unknown", because its catalogue query is answered with an
  // empty list. gone.test below has no catalogue answer, and there the same kind of reply makes it
  // "exact".
  registry->answer_json("/api/resolve?domain=zz.test", 200, R"({"domain":"zz.test","pubkey":"k"})");
  registry->answer_json("/api/resolve?domain=off.test", 404, R"({"error":"域名已停用"})");
  registry->answer_json("/api/resolve?domain=gone.test", 200, R"({"domain":"gone.test"})");
  registry->answer_json("/api/resolve?domain=nope.test", 404, R"({"error":"域名未登记"})");

  const auto suggest = [&](const std::string& q) {
    return core->call("account_suggest", {{"q", q}, {"registry", registry->base_url()}});
  };
  EXPECT_EQ(suggest("  ").value.dump(), R"({"ok":true,"items":[],"status":"empty"})");
  // Has to stand before the other queries, as the list of requests keeps growing. A blank query is
  // answered without asking the registry.
  EXPECT_TRUE(registry->requests().empty());
  EXPECT_EQ(
      suggest(" FAKE.TEST ").value.dump(),
      R"({"ok":true,"items":[{"domain":"Fake.Test"},{"domain":"fake.test","open":true}],"status":"exact"})");
  auto list = suggest("fa").value;
  EXPECT_EQ(list["status"], "list");
  // Twenty entries are cut to the first eight in their order, so the last one has n = 7.
  ASSERT_EQ(list["items"].size(), 8u);
  EXPECT_EQ(list["items"][7]["n"], 7);
  EXPECT_EQ(suggest("upper.test").value["status"], "list");
  EXPECT_EQ(suggest("zz").value["status"], "partial");
  EXPECT_EQ(suggest("zz.test").value["status"], "unknown");
  EXPECT_EQ(suggest("off.test").value["status"], "disabled");
  // Without a catalogue the registry's resolve decides.
  EXPECT_EQ(suggest("gone.test").value.dump(),
            R"({"ok":true,"status":"exact","items":[{"domain":"gone.test","pubkey":""}]})");
  // A domain that the registry calls unregistered is a status, not an error.
  EXPECT_EQ(suggest("nope.test").value["status"], "unknown");
  EXPECT_EQ(suggest("nodot").value["status"], "partial");
  // Neither the catalogue nor the resolve has an answer for this one, so the registry's failure
  // itself comes back.
  EXPECT_EQ(suggest("dead.test").error, "not found");

  // Nothing is expected to listen on port 1, so the connect is refused at once and the system's
  // text follows the prefix.
  EXPECT_EQ(core->call("account_domains", {{"registry", "https://127.0.0.1:1"}}).error,
            "连接注册中心失败: Connection refused");
  // The extra field "x" must come through untouched.
  registry->answer_json("/api/catalog", 200, R"({"items":[{"domain":"fake.test","x":1}]})");
  EXPECT_EQ(core->call("account_domains", {{"registry", registry->base_url()}}).value.dump(),
            R"({"items":[{"domain":"fake.test","x":1}]})");
}

}  // namespace account_commands_test
