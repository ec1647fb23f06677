// The try-out's stand-in node over a state directory across its restarts, with application cores
// against it: what the account's devices became (a revocation, a freeze, a new label) holds after
// the node stops and starts again, so a revoked or frozen installation stays out and the device
// list shows the labels and revocations the user made.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "app/connection/connect_command.hpp"
#include "app/pairing/pairing_core.hpp"
#include "base/encoding.hpp"
#include "crypto/argon2id.hpp"
#include "fakes/fake_device_registry.hpp"
#include "fakes/fake_directory_hub.hpp"
#include "fakes/fake_node_state.hpp"
#include "fakes/fake_password.hpp"

namespace node_restart_test {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;
using Core = pairing_test::PairingCore;

Json entry_of(const Json& list, const std::string& device) {
  for (const auto& e : list) {
    if (e.value("device", "") == device) return e;
  }
  return Json();
}

class NodeRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    start_node();
    admin = std::make_unique<Core>(runtime, true);
    p2p::NodeId identity{};
    const auto bytes = base::hex_decode(admin->user);
    std::copy(bytes->begin(), bytes->end(), identity.begin());
    registry->add_account({"ann", "example.org", "secret", identity});
    ASSERT_TRUE(admin->connect(node->address()).ok);
    ASSERT_TRUE(admin->call("im_ready").ok);
  }

  void TearDown() override {
    for (auto* core : {admin.get(), laptop.get(), phone.get(), helper.get()}) {
      if (core != nullptr) (void)core->call("disconnect");
    }
    if (node) asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    runtime.stop();
    runtime.join();
  }

  // As tv_fake_node starts over its state directory.
  void start_node() {
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(fakes::fake_node_key(state.path())),
                          asio::use_future)
               .get();
    registry = fakes::FakeDeviceRegistry::install(*node);
    directory = fakes::FakeDirectoryHub::install(*node);
    fakes::restore_node_state(*registry, *directory, fakes::read_node_state(state.path()));
  }

  // As tv_fake_node stops: the state kept, then the node gone.
  void restart_node() {
    ASSERT_TRUE(fakes::keep_node_state(state.path(), *registry, *directory));
    const p2p::NodeId before = node->node_id();
    asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    node.reset();
    start_node();
    EXPECT_EQ(node->node_id(), before);
  }

  // The password road of 换了设备？: asked on the admin device, approved there.
  void pair_by_password(std::unique_ptr<Core>& core, const std::string& label) {
    core = std::make_unique<Core>(runtime, false);
    const Json args = {{"local", "ann"},
                       {"domain", "example.org"},
                       {"registry", p2p::node_address_to_json(node->address())},
                       {"device", label},
                       {"password", "secret"}};
    const Answer request = core->call("pair_request", args);
    EXPECT_TRUE(request.ok) << request.error;
    const std::string rid = request.value.value("rid", "");
    EXPECT_FALSE(admin->wait_pair("request", rid).is_null());
    const Json sas = core->wait_pair("sas", rid);
    EXPECT_TRUE(
        admin->call("pair_approve", {{"rid", rid}, {"sas", sas.value("sas", "")}, {"admin", nullptr}}).ok);
    EXPECT_FALSE(core->wait_pair("done", rid).is_null());
    core->user = admin->user;
  }

  // The device id a paired core signs in with.
  std::string sign_in(Core& core) {
    const Answer connected = core.connect(node->address());
    EXPECT_TRUE(connected.ok) << connected.error;
    return core.call("device_self").value.value("device", "");
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  test_support::TempDir state;
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeDeviceRegistry> registry;
  std::shared_ptr<fakes::FakeDirectoryHub> directory;
  std::unique_ptr<Core> admin;
  std::unique_ptr<Core> laptop;  // revoked by the admin device
  std::unique_ptr<Core> phone;   // renamed, then frozen with the password
  std::unique_ptr<Core> helper;  // freezes over a temporary connection
};

TEST_F(NodeRestart, RevokedFrozenAndRenamedDevicesStayAsTheyWere) {
  const std::string own = admin->call("device_self").value.value("device", "");
  // Both asked before either signs in: the node hands an account's frames to its latest device.
  pair_by_password(laptop, "laptop");
  pair_by_password(phone, "phone");
  const std::string laptop_id = sign_in(*laptop);
  const std::string phone_id = sign_in(*phone);
  ASSERT_FALSE(laptop_id.empty());
  ASSERT_FALSE(phone_id.empty());

  ASSERT_TRUE(admin->call("device_rename", {{"device", phone_id}, {"label", "work phone"}}).ok);
  ASSERT_TRUE(admin->call("device_revoke", {{"device", laptop_id}, {"reason", "lost"}}).ok);
  helper = std::make_unique<Core>(runtime, false);
  const Answer frozen =
      helper->call("device_freeze", {{"local", "ann"},
                                     {"domain", "example.org"},
                                     {"password", "secret"},
                                     {"device", phone_id},
                                     {"registry", p2p::node_address_to_json(node->address())}});
  ASSERT_TRUE(frozen.ok) << frozen.error;
  for (auto* core : {admin.get(), laptop.get(), phone.get()}) (void)core->call("disconnect");

  restart_node();

  // Both keep their device keys (neither has been refused yet): the restarted node refuses them.
  EXPECT_EQ(laptop->connect(node->address()).error, app::connection::kDeviceRevokedText);
  EXPECT_EQ(phone->connect(node->address()).error, app::connection::kDeviceRevokedText);

  const Answer connected = admin->connect(node->address());
  ASSERT_TRUE(connected.ok) << connected.error;
  const Answer list = admin->call("device_list");
  ASSERT_TRUE(list.ok) << list.error;
  ASSERT_EQ(list.value.size(), 3u) << list.value.dump();
  const Json mine = entry_of(list.value, own);
  EXPECT_EQ(mine["current"], true);
  EXPECT_FALSE(mine["revoked"].is_object()) << mine.dump();
  const Json lost = entry_of(list.value, laptop_id);
  EXPECT_EQ(lost["label"], "laptop");
  EXPECT_EQ(lost["online"], false) << lost.dump();
  ASSERT_TRUE(lost["revoked"].is_object()) << lost.dump();
  EXPECT_EQ(lost["revoked"]["reason"], "lost");
  const Json cold = entry_of(list.value, phone_id);
  EXPECT_EQ(cold["label"], "work phone");
  EXPECT_EQ(cold["online"], false) << cold.dump();
  ASSERT_TRUE(cold["revoked"].is_object()) << cold.dump();
  EXPECT_EQ(cold["revoked"]["reason"], "frozen");

  // What a restart took back is kept again by the next one.
  ASSERT_TRUE(admin->call("disconnect").ok);
  restart_node();
  ASSERT_TRUE(admin->connect(node->address()).ok);
  const Json again = admin->call("device_list").value;
  ASSERT_EQ(again.size(), 3u) << again.dump();
  EXPECT_EQ(entry_of(again, laptop_id)["revoked"]["reason"], "lost");
  EXPECT_EQ(entry_of(again, phone_id)["label"], "work phone");
  EXPECT_EQ(entry_of(again, phone_id)["revoked"]["reason"], "frozen");
}

// The node keeps each password only as its Argon2id record, as the log-in card's notes say a node
// does: its state file never holds the password, the password still signs in after a restart (a
// device joins by it), a wrong one is refused, and a state an earlier version kept with the
// password in clear holds only the record once kept again.
TEST_F(NodeRestart, PasswordsAreKeptOnlyAsTheirRecords) {
  const auto state_text = [&] {
    std::ifstream in(state.path() / "node-state.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(admin->call("disconnect").ok);
  restart_node();
  const std::string kept = state_text();
  EXPECT_EQ(kept.find("secret"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("\"password\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"password_record\": \"argon2id$v=19$"), std::string::npos) << kept;
  EXPECT_TRUE(registry->password_matches("ann", "example.org", "secret"));
  EXPECT_FALSE(registry->password_matches("ann", "example.org", "secreT"));
  EXPECT_FALSE(registry->password_matches("ann", "example.org", ""));
  ASSERT_TRUE(admin->connect(node->address()).ok);
  pair_by_password(laptop, "laptop");
  EXPECT_FALSE(sign_in(*laptop).empty());

  // An earlier version's state: the password in clear.
  for (auto* core : {admin.get(), laptop.get()}) (void)core->call("disconnect");
  auto old = nlohmann::json::parse(kept);
  old["accounts"][0].erase("password_record");
  old["accounts"][0]["password"] = "secret";
  {
    std::ofstream out(state.path() / "node-state.json");
    out << old.dump(2);
  }
  asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
  node.reset();
  start_node();
  restart_node();
  const std::string rewritten = state_text();
  EXPECT_EQ(rewritten.find("secret"), std::string::npos) << rewritten;
  EXPECT_TRUE(registry->password_matches("ann", "example.org", "secret"));
}

// A state file the node did not write as it writes one: a record is taken only at the node's own
// cost (a record asking for another, a gigabyte and thirty passes, would hold the node at each log-in
// attempt), and a record that does not read matches no password.
TEST(NodePasswordRecords, ARecordIsTakenOnlyAtTheNodesOwnCost) {
  const std::string own = fakes::fake_password_record("secret-pw");
  ASSERT_TRUE(own.starts_with("argon2id$v=19$m=19456,t=2,p=1$")) << own;
  EXPECT_TRUE(fakes::fake_password_matches(own, "secret-pw"));
  const auto at_cost = [](crypto::Argon2idParams params) {
    const base::Bytes salt(16, 7);
    std::array<std::uint8_t, 32> hash{};
    EXPECT_TRUE(crypto::argon2id(params, base::as_bytes(std::string_view("secret-pw")), salt, hash));
    return "argon2id$v=19$m=" + std::to_string(params.memory_kib) + ",t=" + std::to_string(params.passes) +
           ",p=" + std::to_string(params.lanes) + "$" + base::base64_encode(salt) + "$" +
           base::base64_encode(hash);
  };
  const std::string cut = own.substr(0, own.rfind('$'));
  const struct {
    const char* what;
    std::string record;
  } refused[] = {
      {"a cheaper cost", at_cost({8, 1, 1})},
      {"a gigabyte, thirty passes",
       "argon2id$v=19$m=1048576,t=32,p=1$" + own.substr(own.rfind('$', own.rfind('$') - 1) + 1)},
      {"lanes of another cost",
       "argon2id$v=19$m=19456,t=2,p=4$" + own.substr(own.rfind('$', own.rfind('$') - 1) + 1)},
      {"a hash that is no base64", cut + "$not*base64"},
      {"a salt that is no base64", "argon2id$v=19$m=19456,t=2,p=1$@@@" + own.substr(own.rfind('$'))},
      {"no hash", cut},
      {"empty", ""},
      {"a clear password", "secret-pw"},
  };
  for (const auto& c : refused) EXPECT_FALSE(fakes::fake_password_matches(c.record, "secret-pw")) << c.what;
}

}  // namespace node_restart_test
