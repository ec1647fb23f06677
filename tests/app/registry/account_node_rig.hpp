// The stand-ins an account's sign-in talks to: the fake home node, found by its key through the
// fake record server as a real node would be, with its device registry, and the fake account
// registry (HTTPS with a test CA) that serves the domain fake.test for that node.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/ipc/app_core.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_device_registry.hpp"
#include "fakes/fake_https_server.hpp"
#include "fakes/fake_record_server.hpp"

namespace registry_test {

struct AccountNodeRig {
  void start_account_node() {
    namespace asio = boost::asio;
    records = asio::co_spawn(runtime.executor(), fakes::FakeRecordServer::start(), asio::use_future).get();
    p2p::DiscoverySettings discovery;
    discovery.services.push_back({p2p::DiscoveryKind::PkarrPublisher, records->base_url()});
    node = asio::co_spawn(runtime.executor(), fakes::FakeHomeNode::start(p2p_test::test_key(1), discovery),
                          asio::use_future)
               .get();
    node_hex = p2p::node_id_hex(node->node_id());
    (void)asio::co_spawn(runtime.executor(), records->wait_for_record(node_hex), asio::use_future).get();
    devices = fakes::FakeDeviceRegistry::install(*node);
    registry = fakes::FakeHttpsServer::start(registry_dir.path());
    ::setenv("SSL_CERT_FILE", registry->ca_file().c_str(), 1);
    registry->answer_json("/api/resolve?domain=fake.test", 200,
                          R"({"domain":"fake.test","pubkey":")" + node_hex + R"("})");
  }

  // Registers the account `local`@fake.test with `password` for the identity whose key is
  // `identity_hex` (a core's user); false when that is no 32-byte key.
  bool add_fake_test_account(const std::string& local, const std::string& password,
                             const std::string& identity_hex) {
    auto key = base::hex_decode(identity_hex);
    if (!key || key->size() != 32) return false;
    fakes::FakeAccount account{local, "fake.test", password, {}};
    std::copy(key->begin(), key->end(), account.identity.begin());
    devices->add_account(account);
    return true;
  }

  // After the cores that used them have disconnected.
  void stop_account_node() {
    boost::asio::co_spawn(runtime.executor(), node->stop(), boost::asio::use_future).get();
    records->stop();
    runtime.stop();
    runtime.join();
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  test_support::TempDir registry_dir;
  std::shared_ptr<fakes::FakeRecordServer> records;
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::string node_hex;
  std::shared_ptr<fakes::FakeDeviceRegistry> devices;
  std::unique_ptr<fakes::FakeHttpsServer> registry;
};

}  // namespace registry_test
