// The stand-ins an account's sign-in talks to: the fake home node, found by its key through the
// fake record server as a real node would be, with its device registry, and the fake account
// registry (HTTPS with a test CA) that serves the domain fake.test for that node.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/ipc/app_core.hpp"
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
