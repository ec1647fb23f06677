// A fake home node and a client endpoint over loopback, for the mesh client tests.
#pragma once

#include <memory>
#include <string>

#include "fakes/fake_home_node.hpp"
#include "mesh_client/mesh_client.hpp"
#include "mesh_client/mesh_connect.hpp"
#include "p2p/loopback_harness.hpp"

namespace mesh_client_test {

namespace asio = boost::asio;
using p2p_test::run_async;

// Await finish() at the end of each test: closing the endpoint and stopping the node are
// coroutines, which a destructor cannot await.
struct MeshRig {
  std::shared_ptr<fakes::FakeHomeNode> node;
  p2p::Endpoint client_endpoint;

  // Ends everything the rig started so that run_async sees no work left behind.
  asio::awaitable<void> finish() {
    co_await client_endpoint.close();
    co_await node->stop();
  }
};

// The node takes key 1, so client_key must be another one; a test that binds a second endpoint
// needs a third key.
inline asio::awaitable<MeshRig> make_rig(std::uint8_t client_key = 2) {
  auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
  auto endpoint = co_await p2p_test::bind_endpoint(client_key);
  co_return MeshRig{std::move(node), std::move(endpoint)};
}

// Throws on failure, so a test gets a ready client in one step. Tests that expect the dial to fail
// call mesh_connect themselves. The rig is held by reference and must outlive the await.
inline asio::awaitable<mesh_client::MeshClient> dial(MeshRig& rig, mesh_client::ReaderOptions options = {}) {
  auto client = co_await mesh_client::mesh_connect(rig.client_endpoint, rig.node->address(), options);
  if (!client) throw std::runtime_error("dial failed: " + mesh_client::fmt_call_error(client.error()));
  co_return std::move(*client);
}

// Takes any pair of type URL and bytes unchecked, so tests can also build payloads that do not
// decode.
inline mesh::Any any_of(std::string type_url, std::string value) {
  mesh::Any any;
  any.set_type_url(std::move(type_url));
  any.set_value(std::move(value));
  return any;
}

inline mesh::CommandResult ok_result(std::string value = {}, bool done = false) {
  mesh::CommandResult r;
  r.set_ok(true);
  r.set_done(done);
  // An empty value leaves the result field unset and does not add an empty payload; tests of calls
  // without a payload rely on this.
  if (!value.empty()) *r.mutable_result() = any_of("text/plain", std::move(value));
  return r;
}

}  // namespace mesh_client_test
