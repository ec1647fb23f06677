// One installation's accounts one after the other, against the fake home node: the second
// installation registers as Bob (and opens a proxy to a remote model), logs out, joins Ann's account as a new
// device and signs in as Ann; then Ann's first installation, which holds the account's key, freezes every
// device with the log-in password. Its next log-in in the same run goes through as a new device of the
// account, while the new device, without the key, is refused. With TV_ACCOUNT_REPLIES set, the
// answers and events are recorded there for the page's tests of the same road.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/ipc/account_bindings.hpp"
#include "app/ipc/model_bindings.hpp"
#include "app/ipc/proxy_bindings.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app/ipc/vault_bindings.hpp"
#include "app/pairing/pairing_core.hpp"
#include "app/registry/account_node_rig.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_directory_hub.hpp"

namespace account_switch_test {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

constexpr const char* kPassword = "ann-secret-1";
constexpr const char* kDeviceEvent = "device://event";

p2p::NodeId id_of_hex(const std::string& hex) {
  p2p::NodeId id{};
  auto bytes = base::hex_decode(hex);
  if (bytes && bytes->size() == id.size()) std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// A pairing core that also has the account commands.
class Core : public pairing_test::PairingCore {
 public:
  Core(base::Runtime& runtime, bool admin) : PairingCore(runtime, admin) {
    auto accounts =
        app::ipc::register_account_commands(dispatcher(), services(), runtime.blocking_executor());
    if (!accounts) throw std::runtime_error(accounts.error().message);
    auto vault = app::ipc::register_vault_commands(dispatcher(), services());
    if (!vault) throw std::runtime_error(vault.error().message);
    auto proxies = app::ipc::register_proxy_commands(dispatcher(), services());
    if (!proxies) throw std::runtime_error(proxies.error().message);
    auto models =
        app::ipc::register_model_share_commands(dispatcher(), app::ipc::model_share_services(services()));
    if (!models) throw std::runtime_error(models.error().message);
    auto store = app::ipc::register_store_commands(dispatcher(), services());
    if (!store) throw std::runtime_error(store.error().message);
  }

  // The page's event that this device's connection ended because the device was revoked.
  Json self_revoked() {
    return wait_event(kDeviceEvent, [](const Json& e) { return e.value("event", "") == "self_revoked"; });
  }
};

class AccountSwitch : public ::testing::Test, protected registry_test::AccountNodeRig {
 protected:
  void SetUp() override {
    start_account_node();
    directory = fakes::FakeDirectoryHub::install(*node);
    holder = std::make_unique<Core>(runtime, true);
    ASSERT_TRUE(add_fake_test_account("ann", kPassword, holder->user));
    second = std::make_unique<Core>(runtime, false);
  }

  void TearDown() override {
    for (auto* core : {holder.get(), second.get()}) {
      (void)core->call("disconnect");
      (void)core->call("pair_cancel");
    }
    stop_account_node();
  }

  Json route(Json args) const {
    args["registry"] = registry->base_url() + "/";
    args["relayUrls"] = Json::array();
    args["pkarrUrl"] = records->base_url();
    args["dnsOrigin"] = nullptr;
    return args;
  }

  // The log-in card's request, as the page sends it.
  Answer login(Core& core, const std::string& local, const std::string& password, const std::string& user,
               const std::string& nickname) {
    return core.call("account_login", route({{"local", local},
                                             {"domain", "fake.test"},
                                             {"password", password},
                                             {"user", user},
                                             {"nickname", nickname}}));
  }

  // The second installation joins Ann's account by migration string as a member device.
  Json pair_second() {
    ticket =
        second->call("pair_ticket", route({{"local", "ann"}, {"domain", "fake.test"}, {"device", "laptop"}}));
    EXPECT_TRUE(ticket.ok) << ticket.error;
    const std::string rid = ticket.value.value("rid", "");
    const Answer request = holder->call("pair_accept_ticket", {{"ticket", ticket.value["ticket"]}});
    EXPECT_TRUE(request.ok) << request.error;
    EXPECT_FALSE(second->wait_pair("offer", rid).is_null());
    EXPECT_TRUE(second->call("pair_confirm", {{"sas", request.value["sas"]}}).ok);
    EXPECT_TRUE(
        holder->call("pair_approve", {{"rid", rid}, {"sas", request.value["sas"]}, {"admin", false}}).ok);
    return second->wait_pair("done", rid);
  }

  // The name Ann's person entry has in the node's directory: what Ann's contacts see.
  std::string directory_name(const std::string& user) const {
    const auto key = base::hex_decode(user);
    for (const auto& entity : directory->entities()) {
      if (key && entity.entity_id() == base::as_text(*key)) return entity.display_name();
    }
    return "(none)";
  }

  // The installation started again on the same data directory and vault: nothing of the run
  // before it but its files.
  void restart_second() {
    (void)second->call("disconnect");
    auto fresh = std::make_unique<Core>(runtime, false);
    auto key = app::vault::unlocked_vault_key(second->state.vault_key);
    ASSERT_TRUE(key.has_value());
    fresh->state.vault_key.store(*key);
    std::filesystem::copy(
        second->dir.path(), fresh->dir.path(),
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    second = std::move(fresh);
  }

  std::shared_ptr<fakes::FakeDirectoryHub> directory;
  Answer ticket;                 // the second installation's pair_ticket
  std::unique_ptr<Core> holder;  // Ann's first installation: it holds the account's key
  std::unique_ptr<Core> second;  // Bob's installation first, then a new device of Ann's
};

TEST_F(AccountSwitch, ARepairedInstallationThenAFreezeAndTheKeyHoldersLogInInTheSameRun) {
  const Answer ann = login(*holder, "ann", kPassword, holder->user, "安");
  ASSERT_TRUE(ann.ok) << ann.error;
  ASSERT_TRUE(holder->call("im_ready").ok);
  const std::string first_device = holder->call("device_self").value.value("device", "");

  // Bob's account on the second installation, then 切换账号.
  const Json bob_args = route(
      {{"local", "bob"}, {"domain", "fake.test"}, {"nickname", "鲍勃 Bob"}, {"password", "bob-secret-1"}});
  const Answer bob = second->call("account_register", bob_args);
  ASSERT_TRUE(bob.ok) << bob.error;
  // Bob opens a proxy to a remote model; Bob's log-out stops it, as the page asks.
  const std::string provider(64, 'c');
  const Answer proxy = second->call("llm_proxy_start", {{"args",
                                                         {{"providerId", provider},
                                                          {"displayName", "远端模型"},
                                                          {"model", "m1"},
                                                          {"listen", "127.0.0.1:0"},
                                                          {"localToken", ""},
                                                          {"grantB64", ""},
                                                          {"timeoutSecs", 120}}}});
  ASSERT_TRUE(proxy.ok) << proxy.error;
  const Answer bobs_proxies = second->call("llm_proxy_list");
  ASSERT_EQ(bobs_proxies.value.size(), 1u) << bobs_proxies.value;
  ASSERT_TRUE(second->call("disconnect").ok);
  const Answer stopped = second->call("llm_proxy_stop", {{"providerId", provider}});
  ASSERT_TRUE(stopped.ok) << stopped.error;
  const Answer no_proxies = second->call("llm_proxy_list");
  EXPECT_EQ(no_proxies.value, Json::array());
  const Answer served = second->call("llm_model_list");
  ASSERT_TRUE(served.ok) << served.error;

  // The same installation joins Ann's account and signs in as Ann, no nickname typed.
  const Json done = pair_second();
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done.value("admin", true), false);
  const Answer ann_on_second = login(*second, "ann", kPassword, "", "");
  ASSERT_TRUE(ann_on_second.ok) << ann_on_second.error;
  EXPECT_EQ(ann_on_second.value.value("nickname", ""), "安");
  EXPECT_EQ(second->call("my_id").value, holder->user);
  // Ann's contacts see Ann's name, not the installation's earlier account's.
  EXPECT_EQ(directory_name(holder->user), "安");
  EXPECT_EQ(directory_name(bob.value.value("user", "")), "鲍勃 Bob");

  // 紧急冻结 → 冻结全部 on the key holder: both installations' connections end.
  const Answer own = holder->call("device_self");
  const Answer listed_before = holder->call("device_list");
  ASSERT_TRUE(own.ok && listed_before.ok);
  const Answer frozen = holder->call(
      "device_freeze",
      route({{"local", "ann"}, {"domain", "fake.test"}, {"password", kPassword}, {"device", ""}}));
  ASSERT_TRUE(frozen.ok) << frozen.error;
  EXPECT_EQ(frozen.value, 2);
  const Json revoked = holder->self_revoked();
  ASSERT_FALSE(revoked.is_null());
  ASSERT_FALSE(second->self_revoked().is_null());
  for (auto* core : {holder.get(), second.get()}) ASSERT_TRUE(core->call("disconnect").ok);

  // The key holder signs in again in the same run, as a new device of the account; the new
  // device, which holds only its own frozen device key, is refused and forgets that key.
  const Answer again = login(*holder, "ann", kPassword, holder->user, "");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(holder->call("my_id").value, holder->user);
  const Json self = holder->call("device_self").value;
  EXPECT_NE(self.value("device", ""), first_device);
  EXPECT_EQ(self.value("admin", false), true);
  const Answer refused = login(*second, "ann", kPassword, "", "");
  EXPECT_EQ(refused.error, "device_revoked");
  EXPECT_FALSE(app::vault::identity_present(second->dir.path(), holder->user));

  // At the node: the two frozen devices stay frozen, the new one is online.
  const auto listed = devices->devices(id_of_hex(holder->user));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(std::ranges::count_if(listed, [](const auto& d) { return d.has_revoked(); }), 2);
  EXPECT_FALSE(listed.back().has_revoked());
  EXPECT_TRUE(listed.back().online());

  const Answer holder_audit = holder->call("read_audit");
  const Answer second_audit = second->call("read_audit");
  ASSERT_TRUE(holder_audit.ok && second_audit.ok);
  EXPECT_NE(holder_audit.value.dump().find("device:freeze"), std::string::npos) << holder_audit.value;
  EXPECT_NE(second_audit.value.dump().find("pair:received"), std::string::npos) << second_audit.value;

  if (const char* file = std::getenv("TV_ACCOUNT_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"ann", holder->user},
                {"node", node_hex},
                {"account_login#holder", ann.value},
                {"account_register#bob", bob.value},
                {"llm_proxy_list#bob", bobs_proxies.value},
                {"llm_proxy_stop", stopped.value},
                {"llm_proxy_list#stopped", no_proxies.value},
                {"llm_model_list", served.value},
                {"pair_ticket", ticket.value},
                {"pair_done", done},
                {"account_login#new_device", ann_on_second.value},
                {"device_freeze", frozen.value},
                {"device_self#holder", own.value},
                {"device_list#holder", listed_before.value},
                {"device_event#self_revoked", revoked},
                {"account_login#holder_after_freeze", again.value},
                {"account_login#frozen_new_device", refused.error},
                {"read_audit#holder", holder_audit.value},
                {"read_audit#new_device", second_audit.value}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

// A new device that the key holder revoked is told so at every log-in after the first refusal,
// in the same run and after restarts, whether the page sends the account's remembered key or
// none; the security log has the one refusal the node gave. A new grant through 换了设备？ lets
// it in again.
TEST_F(AccountSwitch, ARevokedDeviceIsToldItWasRevokedAtEveryLogInAcrossRestarts) {
  ASSERT_TRUE(login(*holder, "ann", kPassword, holder->user, "安").ok);
  ASSERT_TRUE(holder->call("im_ready").ok);
  ASSERT_FALSE(pair_second().is_null());
  const Answer joined = login(*second, "ann", kPassword, "", "");
  ASSERT_TRUE(joined.ok) << joined.error;
  // The page keeps the account that logged in as the last account, in the durable keys.
  const std::string last = Json{{"local", "ann"}, {"domain", "fake.test"}}.dump();
  ASSERT_TRUE(second->call("ui_kv_set", {{"key", "quorvel-account-last"}, {"value", last}}).ok);
  const std::string device = second->call("device_self").value.value("device", "");
  ASSERT_EQ(device.size(), 64u);
  ASSERT_TRUE(second->call("disconnect").ok);
  const Answer revoked = holder->call("device_revoke", {{"device", device}, {"reason", "丢失"}});
  ASSERT_TRUE(revoked.ok) << revoked.error;

  const Answer first = login(*second, "ann", kPassword, holder->user, "");
  EXPECT_EQ(first.error, "device_revoked");
  EXPECT_FALSE(app::vault::identity_present(second->dir.path(), holder->user));
  std::vector<Answer> after_restart;
  for (int run = 0; run < 3; ++run) {
    if (run > 0) restart_second();
    for (const std::string& remembered : {holder->user, std::string()}) {
      const Answer again = login(*second, "ann", kPassword, remembered, "");
      EXPECT_EQ(again.error, "device_revoked") << "run " << run << ", remembered key '" << remembered << "'";
      if (run > 0 && !remembered.empty()) after_restart.push_back(again);
    }
  }
  const Answer durable = second->call("ui_kv_get_all");
  ASSERT_TRUE(durable.ok) << durable.error;
  const Answer audit = second->call("read_audit");
  ASSERT_TRUE(audit.ok);
  const std::string lines = audit.value.dump();
  std::size_t refusals = 0;
  for (auto at = lines.find("device:revoked"); at != std::string::npos;
       at = lines.find("device:revoked", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 1u) << audit.value;

  ASSERT_FALSE(pair_second().is_null());
  const Answer back = login(*second, "ann", kPassword, holder->user, "");
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_NE(second->call("device_self").value.value("device", ""), device);
  restart_second();
  EXPECT_TRUE(login(*second, "ann", kPassword, holder->user, "").ok);

  if (const char* file = std::getenv("TV_REVOKED_REPLIES")) {
    Json tries = Json::array();
    for (const Answer& a : after_restart) tries.push_back(Json{{"error", a.error}});
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"ann", holder->user},
                {"account_login#new_device", joined.value},
                {"account_login#revoked", first.error},
                {"account_login#revoked_after_restarts", tries},
                {"ui_kv_get_all#after_restart", durable.value},
                {"account_login#granted_again", back.value}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

}  // namespace account_switch_test
