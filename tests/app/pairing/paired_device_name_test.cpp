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
#include "app/pairing/pairing_core.hpp"
#include "app/registry/account_node_rig.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_device_registry.hpp"
#include "fakes/fake_directory_hub.hpp"
#include "fakes/fake_https_server.hpp"
#include "fakes/fake_record_server.hpp"

namespace paired_device_name_test {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// A pairing core that also has the account commands.
class Core : public pairing_test::PairingCore {
 public:
  Core(base::Runtime& runtime, bool admin) : PairingCore(runtime, admin) {
    auto accounts =
        app::ipc::register_account_commands(dispatcher(), services(), runtime.blocking_executor());
    if (!accounts) throw std::runtime_error(accounts.error().message);
  }
};

class PairedDeviceName : public ::testing::Test, protected registry_test::AccountNodeRig {
 protected:
  void SetUp() override {
    start_account_node();
    directory = fakes::FakeDirectoryHub::install(*node);
    admin = std::make_unique<Core>(runtime, true);
    ASSERT_TRUE(add_fake_test_account("ann", "secret-pw", admin->user));
  }

  void TearDown() override {
    for (auto* core : {admin.get(), fresh.get()}) {
      if (core == nullptr) continue;
      (void)core->call("disconnect");
      (void)core->call("pair_cancel");
    }
    stop_account_node();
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

  std::shared_ptr<fakes::FakeDirectoryHub> directory;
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
