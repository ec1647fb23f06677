// The name a newly paired device goes by: the device joins the account by migration string, then
// signs in by name and password without typing a nickname. It connects under the name the
// account's person entry already has in the home node's directory, so the nickname the first
// device gave is neither lost there nor missing here; an account whose entry has no name is
// shown by its account name, and a typed nickname wins over both.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>

#include "app/ipc/account_bindings.hpp"
#include "app/ipc/app_core.hpp"
#include "app/ipc/pairing_bindings.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_device_registry.hpp"
#include "fakes/fake_directory_hub.hpp"
#include "fakes/fake_https_server.hpp"
#include "fakes/fake_record_server.hpp"

namespace paired_device_name_test {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

app::connection::Timings short_gate() {
  app::connection::Timings t;
  t.start_gate = std::chrono::milliseconds(200);
  return t;
}

// An application core with the pairing and account commands.
class Core : public ipc_test::AppCore {
 public:
  Core(base::Runtime& runtime, bool admin)
      : AppCore(runtime, ipc_test::CoreOptions{.with_identity = admin, .timings = short_gate()}) {
    auto pairing = app::ipc::register_pairing_commands(dispatcher(), services(), runtime.blocking_executor());
    if (!pairing) throw std::runtime_error(pairing.error().message);
    auto accounts =
        app::ipc::register_account_commands(dispatcher(), services(), runtime.blocking_executor());
    if (!accounts) throw std::runtime_error(accounts.error().message);
  }

  Json wait_pair(const std::string& type, const std::string& rid) {
    return wait_event("pair://event", [&](const Json& e) {
      return e.value("type", "") == type && e.value("rid", "") == rid;
    });
  }
};

class PairedDeviceName : public ::testing::Test {
 protected:
  void SetUp() override {
    records = asio::co_spawn(runtime.executor(), fakes::FakeRecordServer::start(), asio::use_future).get();
    p2p::DiscoverySettings discovery;
    discovery.services.push_back({p2p::DiscoveryKind::PkarrPublisher, records->base_url()});
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(1), discovery),
                          asio::use_future)
               .get();
    node_hex = p2p::node_id_hex(node->node_id());
    (void)asio::co_spawn(runtime.executor(), records->wait_for_record(node_hex), asio::use_future).get();
    devices = fakes::FakeDeviceRegistry::install(*node);
    directory = fakes::FakeDirectoryHub::install(*node);
    registry = fakes::FakeHttpsServer::start(registry_dir.path());
    ::setenv("SSL_CERT_FILE", registry->ca_file().c_str(), 1);
    registry->answer_json("/api/resolve?domain=fake.test", 200,
                          R"({"domain":"fake.test","pubkey":")" + node_hex + R"("})");
    admin = std::make_unique<Core>(runtime, true);
    auto key = base::hex_decode(admin->user);
    ASSERT_TRUE(key && key->size() == 32);
    fakes::FakeAccount account{"ann", "fake.test", "secret-pw", {}};
    std::copy(key->begin(), key->end(), account.identity.begin());
    devices->add_account(account);
  }

  void TearDown() override {
    for (auto* core : {admin.get(), fresh.get()}) {
      if (core == nullptr) continue;
      (void)core->call("disconnect");
      (void)core->call("pair_cancel");
    }
    asio::co_spawn(runtime.executor(), node->stop(), asio::use_future).get();
    records->stop();
    runtime.stop();
    runtime.join();
  }

  // The first device connects under `nickname`, as the page does with the identity's name.
  void admin_connects_as(const std::string& nickname) {
    const Answer connected = admin->call("connect", {{"user", admin->user},
                                                     {"mode", "lan"},
                                                     {"node", p2p::node_address_to_json(node->address())},
                                                     {"displayName", nickname},
                                                     {"relayUrls", Json::array()}});
    ASSERT_TRUE(connected.ok) << connected.error;
    ASSERT_TRUE(admin->call("im_ready").ok);
  }

  // The new device joins by migration string as a member device.
  void pair_fresh() {
    fresh = std::make_unique<Core>(runtime, false);
    const Answer ticket =
        fresh->call("pair_ticket", {{"local", "ann"},
                                    {"domain", "fake.test"},
                                    {"registry", p2p::node_address_to_json(node->address())},
                                    {"device", "laptop"}});
    ASSERT_TRUE(ticket.ok) << ticket.error;
    const std::string rid = ticket.value["rid"];
    const Answer request = admin->call("pair_accept_ticket", {{"ticket", ticket.value["ticket"]}});
    ASSERT_TRUE(request.ok) << request.error;
    ASSERT_FALSE(fresh->wait_pair("offer", rid).is_null());
    ASSERT_TRUE(fresh->call("pair_confirm", {{"sas", request.value["sas"]}}).ok);
    ASSERT_TRUE(
        admin->call("pair_approve", {{"rid", rid}, {"sas", request.value["sas"]}, {"admin", false}}).ok);
    ASSERT_FALSE(fresh->wait_pair("done", rid).is_null());
  }

  Answer login(Core& core, const std::string& nickname) {
    return core.call("account_login", {{"local", "ann"},
                                       {"domain", "fake.test"},
                                       {"password", "secret-pw"},
                                       {"user", ""},
                                       {"nickname", nickname},
                                       {"registry", registry->base_url() + "/"},
                                       {"relayUrls", Json::array()},
                                       {"pkarrUrl", records->base_url()},
                                       {"dnsOrigin", nullptr}});
  }

  // The display name of the account's person entry in the node's directory.
  std::string directory_name() const {
    const auto key = base::hex_decode(admin->user);
    for (const auto& entity : directory->entities()) {
      if (key && entity.entity_id() == base::as_text(*key)) return entity.display_name();
    }
    return "(none)";
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  test_support::TempDir registry_dir;
  std::shared_ptr<fakes::FakeRecordServer> records;
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::string node_hex;
  std::shared_ptr<fakes::FakeDeviceRegistry> devices;
  std::shared_ptr<fakes::FakeDirectoryHub> directory;
  std::unique_ptr<fakes::FakeHttpsServer> registry;
  std::unique_ptr<Core> admin;
  std::unique_ptr<Core> fresh;
};

TEST_F(PairedDeviceName, ANewDeviceSignsInUnderTheAccountsNickname) {
  admin_connects_as("小明");
  ASSERT_EQ(directory_name(), "小明");
  pair_fresh();

  struct Case {
    const char* first_device;  // the name the first device connects under before; null: as it was
    const char* typed;         // the nickname typed on the new device
    const char* shown;         // the name the new device connects under and answers
  };
  const Case cases[] = {
      {nullptr, "", "小明"},
      {nullptr, "  笔记本 ", "笔记本"},
      {"", "", "ann@fake.test"},
  };
  for (const Case& c : cases) {
    if (c.first_device != nullptr) admin_connects_as(c.first_device);
    const Answer in = login(*fresh, c.typed);
    ASSERT_TRUE(in.ok) << c.typed << ": " << in.error;
    EXPECT_EQ(
        in.value,
        (Json{{"user", admin->user}, {"name", "ann@fake.test"}, {"node", node_hex}, {"nickname", c.shown}}))
        << c.typed;
    EXPECT_EQ(fresh->call("my_id").value, admin->user);
    EXPECT_EQ(directory_name(), c.shown) << c.typed;
  }
}

}  // namespace paired_device_name_test
