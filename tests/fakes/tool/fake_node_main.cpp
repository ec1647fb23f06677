// tv_fake_node: the fake home node as a program of its own, for end-to-end runs of the
// application. Binds on loopback under a fresh key, keeps a device registry (device hellos,
// lists, renames, revocations and sign-ins), the social state (channels, presence, read
// markers, group frames) and a blob store, prints its node address as one line of JSON on
// standard output and serves until it receives SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "crypto/ed25519.hpp"
#include "fakes/fake_blob_store.hpp"
#include "fakes/fake_device_registry.hpp"
#include "fakes/fake_home_node.hpp"
#include "fakes/fake_social_hub.hpp"
#include "p2p/node_address.hpp"

namespace fake_node_main_detail {

namespace asio = boost::asio;

asio::awaitable<void> serve(asio::io_context& io) {
  auto node = co_await fakes::FakeHomeNode::start(crypto::Ed25519KeyPair::generate());
  // Answers the node's device methods for as long as the node serves.
  const auto registry = fakes::FakeDeviceRegistry::install(*node);
  // Channels, presence, read markers and group frames.
  const auto social = fakes::FakeSocialHub::install(*node, io.get_executor());
  const auto blobs = fakes::FakeBlobStore::install(*node);
  const std::string line = p2p::node_address_to_json(node->address()) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  co_await node->stop();
  io.stop();
}

}  // namespace fake_node_main_detail

int main() {
  namespace d = fake_node_main_detail;
  boost::asio::io_context io;
  int code = 0;
  boost::asio::co_spawn(io, d::serve(io), [&](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tv_fake_node: %s\n", e.what());
    }
    code = 1;
    io.stop();
  });
  io.run();
  return code;
}
