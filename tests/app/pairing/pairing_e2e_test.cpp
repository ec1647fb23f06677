// Pairing and the device commands end to end: application cores (state, data directory,
// dispatcher and page events each) against the fake home node over loopback. An admin device
// admits new devices by migration string and by push; the devices then list, rename and revoke
// each other, and a revoked device cannot sign in again.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>

#include "app/connection/connect_command.hpp"
#include "app/ipc/app_core.hpp"
#include "app/ipc/pairing_bindings.hpp"
#include "app/pairing/mesh_link_opener.hpp"
#include "app/pairing/migration_string.hpp"
#include "app/pairing/pairing_core.hpp"
#include "app/vault/audit_log.hpp"
#include "app/vault/device_file.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_device_registry.hpp"

namespace pairing_e2e_test {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

using Core = pairing_test::PairingCore;

p2p::NodeId id_of_hex(const std::string& hex) {
  p2p::NodeId id{};
  auto bytes = base::hex_decode(hex);
  if (bytes && bytes->size() == id.size()) std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// The list entry of `device`, or null.
Json entry_of(const Json& list, const std::string& device) {
  for (const auto& e : list) {
    if (e.value("device", "") == device) return e;
  }
  return Json();
}

constexpr const char* kDeviceEvent = "device://event";

bool is_self_revoked(const Json& event) { return event == Json{{"event", "self_revoked"}}; }

class PairingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(1)),
                          asio::use_future)
               .get();
    registry = fakes::FakeDeviceRegistry::install(*node);
    admin = std::make_unique<Core>(runtime, true);
    registry->add_account({"ann", "example.org", "secret", id_of_hex(admin->user)});
    const Answer connected = admin->connect(node->address());
    ASSERT_TRUE(connected.ok) << connected.error;
    ASSERT_TRUE(admin->call("im_ready").ok);
  }

  void TearDown() override {
    for (auto* core : {admin.get(), fresh.get(), pushed.get(), other.get()}) {
      if (core == nullptr) continue;
      (void)core->call("disconnect");
      // A pairing still pending holds its temporary connection: it goes while the runtime runs.
      (void)core->call("pair_cancel");
    }
    asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  Json pair_args(const std::string& device) const {
    return {{"local", " Ann "},
            {"domain", "Example.org"},
            {"registry", p2p::node_address_to_json(node->address())},
            {"device", device}};
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeDeviceRegistry> registry;
  std::unique_ptr<Core> admin;
  std::unique_ptr<Core> fresh;   // joins by migration string
  std::unique_ptr<Core> pushed;  // joins by password
  std::unique_ptr<Core> other;   // an admin device of another account that saw the string too

  struct Allowed {
    std::string rid;
    std::string code;        // the admin device's code
    std::string other_code;  // the other device's
  };

  // The migration-string road with the admin user quicker than the new device's: "允许" is
  // clicked before the code is typed there. Another device answers the string afterwards; its
  // offer reaches the new device after the admin device's grant, so once the new device reported
  // both offers, the grant has arrived as well.
  Allowed allow_before_confirm() {
    fresh = std::make_unique<Core>(runtime, false);
    const Answer ticket = fresh->call("pair_ticket", pair_args("laptop"));
    EXPECT_TRUE(ticket.ok) << ticket.error;
    const std::string rid = ticket.value.value("rid", "");
    const Answer request = admin->call("pair_accept_ticket", {{"ticket", ticket.value["ticket"]}});
    EXPECT_TRUE(request.ok) << request.error;
    EXPECT_FALSE(fresh->wait_pair("offer", rid).is_null());
    const std::string code = request.value.value("sas", "");
    const Answer approved = admin->call("pair_approve", {{"rid", rid}, {"sas", code}, {"admin", false}});
    EXPECT_TRUE(approved.ok) << approved.error;

    other = std::make_unique<Core>(runtime, true);
    EXPECT_TRUE(other->connect(node->address()).ok);
    const Answer seen = other->call("pair_accept_ticket", {{"ticket", ticket.value["ticket"]}});
    EXPECT_TRUE(seen.ok) << seen.error;
    EXPECT_TRUE(fresh->wait_pair_count("offer", rid, 2));
    EXPECT_FALSE(fresh->saw_pair("done"));
    EXPECT_FALSE(app::vault::identity_present(fresh->dir.path(), admin->user));
    return Allowed{rid, code, seen.value.value("sas", "")};
  }
};

TEST_F(PairingEndToEnd, TicketAndPushThenListRenameAndRevoke) {
  // The migration-string road: the new device takes an offer only once its user typed the code
  // that the admin device shows.
  fresh = std::make_unique<Core>(runtime, false);
  const Answer ticket = fresh->call("pair_ticket", pair_args("laptop"));
  ASSERT_TRUE(ticket.ok) << ticket.error;
  const std::string rid = ticket.value["rid"];
  const Answer request = admin->call("pair_accept_ticket", {{"ticket", ticket.value["ticket"]}});
  ASSERT_TRUE(request.ok) << request.error;
  EXPECT_EQ(request.value["rid"], rid);
  EXPECT_EQ(request.value["device"], "laptop");
  EXPECT_EQ(request.value["name"], "ann@example.org");
  EXPECT_EQ(request.value["me"], admin->user);
  EXPECT_EQ(request.value["certOnly"], true);
  const std::string code = request.value["sas"];
  ASSERT_FALSE(fresh->wait_pair("offer", rid).is_null());

  EXPECT_EQ(fresh->call("pair_confirm", {{"sas", "000000"}}).error, "核对码不一致");
  // The approving device refuses a wrong code and keeps the request.
  EXPECT_EQ(admin->call("pair_approve", {{"rid", rid}, {"sas", "000000"}, {"admin", false}}).error,
            "核对码不一致");
  const Answer confirmed = fresh->call("pair_confirm", {{"sas", code}});
  ASSERT_TRUE(confirmed.ok) << confirmed.error;
  EXPECT_TRUE(confirmed.value.is_null());
  const Answer approved = admin->call("pair_approve", {{"rid", rid}, {"sas", code}, {"admin", false}});
  ASSERT_TRUE(approved.ok) << approved.error;
  const Json done = fresh->wait_pair("done", rid);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["user"], admin->user);
  EXPECT_EQ(done["name"], "ann@example.org");
  EXPECT_EQ(done["admin"], false);
  fresh->user = admin->user;

  // The push road: signed in with the password, the request reaches the admin device over its
  // live connection and shows there; the new device shows the code.
  pushed = std::make_unique<Core>(runtime, false);
  const Answer bad_password = pushed->call("pair_request", [&] {
    Json args = pair_args("phone");
    args["password"] = "wrong";
    return args;
  }());
  EXPECT_EQ(bad_password.error, "bad_password");
  Json push_args = pair_args("phone");
  push_args["password"] = "secret";
  const Answer pushed_request = pushed->call("pair_request", push_args);
  ASSERT_TRUE(pushed_request.ok) << pushed_request.error;
  const std::string push_rid = pushed_request.value["rid"];
  const Json shown = admin->wait_pair("request", push_rid);
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown["device"], "phone");
  EXPECT_FALSE(shown.contains("sas"));
  const Json sas = pushed->wait_pair("sas", push_rid);
  ASSERT_FALSE(sas.is_null());
  ASSERT_TRUE(admin->call("pair_approve", {{"rid", push_rid}, {"sas", sas["sas"]}, {"admin", nullptr}}).ok);
  ASSERT_FALSE(pushed->wait_pair("done", push_rid).is_null());
  // Asked again, the installation already holds the identity.
  const Answer again = pushed->call("pair_request", push_args);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, (Json{{"have", true}, {"user", admin->user}}));

  // The paired device signs in under its own device key.
  const Answer connected = fresh->connect(node->address());
  ASSERT_TRUE(connected.ok) << connected.error;
  const Answer self = fresh->call("device_self");
  ASSERT_TRUE(self.ok) << self.error;
  EXPECT_EQ(self.value["account"], admin->user);
  EXPECT_EQ(self.value["multiDevice"], true);
  EXPECT_EQ(self.value["admin"], false);
  const std::string laptop = self.value["device"];

  for (Core* core : {admin.get(), fresh.get()}) {
    const Answer list = core->call("device_list");
    ASSERT_TRUE(list.ok) << list.error;
    const Json entry = entry_of(list.value, laptop);
    ASSERT_FALSE(entry.is_null()) << list.value.dump();
    EXPECT_EQ(entry["label"], "laptop");
    EXPECT_EQ(entry["role"], "member");
    EXPECT_EQ(entry["current"], core == fresh.get());
    EXPECT_EQ(list.value.size(), 2u) << list.value.dump();
  }

  ASSERT_TRUE(admin->call("device_rename", {{"device", laptop}, {"label", "  work laptop "}}).ok);
  EXPECT_EQ(entry_of(fresh->call("device_list").value, laptop)["label"], "work laptop");

  // Only an admin device revokes, and never itself.
  EXPECT_EQ(
      fresh->call("device_revoke", {{"device", admin->call("device_self").value["device"]}, {"reason", ""}})
          .error,
      "not_admin_device");
  EXPECT_EQ(
      admin->call("device_revoke", {{"device", admin->call("device_self").value["device"]}, {"reason", ""}})
          .error,
      "不能吊销当前正在使用的设备");
  ASSERT_TRUE(admin->call("device_revoke", {{"device", laptop}, {"reason", "lost"}}).ok);
  const Json revoked = entry_of(admin->call("device_list").value, laptop)["revoked"];
  ASSERT_TRUE(revoked.is_object()) << revoked.dump();
  EXPECT_EQ(revoked["reason"], "lost");
  // The node tells the account's other device, and ends the revoked one's connection: its page
  // hears that it was revoked.
  EXPECT_EQ(admin->wait_event(kDeviceEvent, [&](const Json& e) { return e.value("device", "") == laptop; }),
            (Json{{"event", "revoked"}, {"device", laptop}, {"by_node", false}}));
  EXPECT_FALSE(fresh->wait_event(kDeviceEvent, is_self_revoked).is_null());

  // The revoked device's next sign-in is refused and it forgets its key; it stays out, and each
  // later try is still told it was revoked.
  ASSERT_TRUE(fresh->call("disconnect").ok);
  EXPECT_EQ(fresh->connect(node->address()).error, app::connection::kDeviceRevokedText);
  EXPECT_EQ(fresh->connect(node->address()).error, app::connection::kDeviceRevokedText);
  EXPECT_FALSE(app::vault::identity_present(fresh->dir.path(), fresh->user));
  EXPECT_EQ(fresh->call("device_list").error, "尚未连接");

  const auto audit = app::vault::read_audit_log(admin->dir.path(), 10);
  ASSERT_GE(audit.size(), 3u);
  EXPECT_NE(audit[0].find("device:revoke"), std::string::npos) << audit[0];
  EXPECT_NE(audit[1].find("pair:grant-cert"), std::string::npos) << audit[1];
  EXPECT_NE(audit[2].find("pair:grant-cert"), std::string::npos) << audit[2];
}

// The user typed the code, then the admin device says no: the new device hears of it.
TEST_F(PairingEndToEnd, RejectedRequestIsDenied) {
  fresh = std::make_unique<Core>(runtime, false);
  const Answer ticket = fresh->call("pair_ticket", pair_args(""));
  ASSERT_TRUE(ticket.ok) << ticket.error;
  const std::string rid = ticket.value["rid"];
  const Answer request = admin->call("pair_accept_ticket", {{"ticket", ticket.value["ticket"]}});
  ASSERT_TRUE(request.ok) << request.error;
  ASSERT_FALSE(fresh->wait_pair("offer", rid).is_null());
  ASSERT_TRUE(fresh->call("pair_confirm", {{"sas", request.value["sas"]}}).ok);
  EXPECT_TRUE(admin->call("pair_reject", {{"rid", rid}}).value.is_null());
  EXPECT_FALSE(fresh->wait_pair("denied", rid).is_null());
  EXPECT_EQ(admin->call("pair_approve", {{"rid", rid}, {"sas", request.value["sas"]}}).error,
            "迁移请求不存在或已处理");
  // Nothing is pending any more.
  EXPECT_EQ(fresh->call("pair_confirm", {{"sas", request.value["sas"]}}).error, "迁移请求不存在或已处理");
}

// The grant that came before the code was typed is held and stored once the code is confirmed.
TEST_F(PairingEndToEnd, AllowedBeforeTheCodeIsTypedThenConfirmed) {
  const Allowed allowed = allow_before_confirm();
  const Answer confirmed = fresh->call("pair_confirm", {{"sas", allowed.code}});
  ASSERT_TRUE(confirmed.ok) << confirmed.error;
  const Json done = fresh->wait_pair("done", allowed.rid);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["user"], admin->user);
  EXPECT_EQ(done["admin"], false);
  EXPECT_TRUE(app::vault::identity_present(fresh->dir.path(), admin->user));
  EXPECT_FALSE(app::vault::identity_present(fresh->dir.path(), other->user));
  EXPECT_FALSE(fresh->state.pending_pairing.lock().record().has_value());

  fresh->user = admin->user;
  const Answer connected = fresh->connect(node->address());
  ASSERT_TRUE(connected.ok) << connected.error;
  EXPECT_EQ(fresh->call("device_self").value["account"], admin->user);
}

// A wrong code wipes the held grant: that device cannot be taken any more and nothing is stored.
TEST_F(PairingEndToEnd, AllowedBeforeTheCodeIsTypedThenAWrongCode) {
  const Allowed allowed = allow_before_confirm();
  std::string wrong = "111 111";
  for (const char* guess : {"222 222", "333 333"}) {
    if (wrong == allowed.code || wrong == allowed.other_code) wrong = guess;
  }
  EXPECT_EQ(fresh->call("pair_confirm", {{"sas", wrong}}).error, "核对码不一致");
  EXPECT_EQ(fresh->call("pair_confirm", {{"sas", allowed.code}}).error, "核对码不一致");
  {
    auto access = fresh->state.pending_pairing.lock();
    ASSERT_TRUE(access.record().has_value());
    EXPECT_FALSE(access.record()->key.has_value());
    ASSERT_EQ(access.record()->candidates.size(), 1u);  // the other device's offer, no grant
    EXPECT_TRUE(access.record()->candidates[0].grant.empty());
  }
  EXPECT_FALSE(fresh->saw_pair("done"));
  EXPECT_FALSE(app::vault::identity_present(fresh->dir.path(), admin->user));
  EXPECT_TRUE(fresh->call("pair_cancel").value.is_null());
  EXPECT_FALSE(fresh->state.pending_pairing.lock().record().has_value());
}

// Freezing needs no live connection and no vault: the account's password over a temporary
// connection of its own.
TEST_F(PairingEndToEnd, FreezeWithThePasswordOverATemporaryConnection) {
  fresh = std::make_unique<Core>(runtime, false);
  const std::string own = admin->call("device_self").value["device"];
  Json args = {{"local", "ann"},
               {"domain", "example.org"},
               {"password", "wrong"},
               {"device", ""},
               {"registry", p2p::node_address_to_json(node->address())}};
  EXPECT_EQ(fresh->call("device_freeze", args).error, "bad_password");
  args["password"] = "secret";
  args["device"] = own;
  const Answer frozen = fresh->call("device_freeze", args);
  ASSERT_TRUE(frozen.ok) << frozen.error;
  EXPECT_EQ(frozen.value, 1);
  const auto devices = registry->devices(id_of_hex(admin->user));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices[0].has_revoked());
  EXPECT_FALSE(devices[0].revoked().by_node().empty());
  // The frozen device's connection ends, and its page hears that it was revoked.
  EXPECT_FALSE(admin->wait_event(kDeviceEvent, is_self_revoked).is_null());
  const auto audit = app::vault::read_audit_log(fresh->dir.path(), 10);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_NE(audit[0].find("device:freeze"), std::string::npos) << audit[0];
  // A registry address is asked for the domain's node; one that cannot be reached ends it there.
  args["registry"] = "https://127.0.0.1:1";
  EXPECT_EQ(fresh->call("device_freeze", args).error, "连接注册中心失败: Connection refused");
}

TEST(PairingCommands, WithoutTheLiveConnection) {
  base::Runtime runtime{base::Runtime::Options{2, 2}};
  {
    Core core(runtime, true);
    const std::string key(64, 'a');
    const std::pair<const char*, Json> cases[] = {
        {"device_list", Json::object()},
        {"device_self", Json::object()},
        {"device_rename", {{"device", key}, {"label", "x"}}},
        {"device_revoke", {{"device", key}, {"reason", ""}}},
    };
    for (const auto& [name, args] : cases) EXPECT_EQ(core.call(name, args).error, "尚未连接") << name;
    EXPECT_EQ(core.call("pair_confirm", {{"sas", "123456"}}).error, "迁移请求不存在或已处理");
    EXPECT_TRUE(core.call("pair_cancel").value.is_null());
    EXPECT_TRUE(core.call("pair_reject", {{"rid", "unknown"}}).value.is_null());
    // A migration string is checked, then the connection is needed to answer it.
    EXPECT_EQ(core.call("pair_accept_ticket", {{"ticket", "vxpair1:"}}).error, "迁移串格式错误");
    const app::pairing::Request request{2, "r1", key, "dev", "ann@example.org", app::state::now_ms(), key};
    auto ticket = app::pairing::build_migration_string(app::pairing::Ticket{request, std::string(64, 'c')});
    ASSERT_TRUE(ticket);
    EXPECT_EQ(core.call("pair_accept_ticket", {{"ticket", *ticket}}).error, "尚未连接");
  }
  runtime.stop();
  runtime.join();
}

TEST(PairingCommands, TheTemporaryConnectionDialsANamedNode) {
  const std::string key(64, 'B');
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {"https://registry.example.org", false}, {key.substr(1), false}, {" " + key + " ", true}};
  for (const auto& [registry, dials] : cases) {
    auto service = app::pairing::temporary_node_service(registry);
    ASSERT_EQ(service.has_value(), dials) << registry;
    if (!dials) {
      EXPECT_EQ(service.error().message, "注册中心没有返回该域名的节点公钥");
      continue;
    }
    EXPECT_EQ(service->mode, "nat");
    EXPECT_EQ(service->node, key);
    EXPECT_TRUE(service->relay_urls.empty());
  }
}

}  // namespace pairing_e2e_test
