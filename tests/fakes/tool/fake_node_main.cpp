// tv_fake_node: the fake home node as a program of its own, for end-to-end runs of the
// application. Binds on loopback under a fresh key, keeps a device registry (device hellos,
// lists, renames, revocations and sign-ins), the social state (channels, presence, read
// markers, group frames, groups, rosters, invites), names and the directory, and a blob store;
// seeds them from the JSON file named as its argument, if any (see fake_node_seed.json), prints its node
// address as one line of JSON on standard output and serves until it receives SIGINT or SIGTERM.
// With `--pkarr URL` (before the seed file) it also publishes its signed address record to that
// discovery service, so that it can be reached by its id alone; with `--relay URL` it keeps a
// connection to that relay server and can be reached through it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.hpp"
#include "fakes/fake_blob_store.hpp"
#include "fakes/fake_device_registry.hpp"
#include "fakes/fake_directory_hub.hpp"
#include "fakes/fake_home_node.hpp"
#include "fakes/fake_social_hub.hpp"
#include "p2p/bind_mode.hpp"
#include "p2p/node_address.hpp"

namespace fake_node_main_detail {

namespace asio = boost::asio;

// The seed file's JSON, or {} without one; a file that does not read ends the program.
nlohmann::json read_seed(const char* path) {
  if (path == nullptr) return nlohmann::json::object();
  std::ifstream in(path);
  nlohmann::json seed = nlohmann::json::parse(in, nullptr, false);
  if (!in.is_open() || seed.is_discarded() || !seed.is_object()) {
    throw std::runtime_error(std::string("cannot read the seed file ") + path);
  }
  return seed;
}

asio::awaitable<void> serve(asio::io_context& io, nlohmann::json seed, std::string pkarr_url,
                            std::string relay_url) {
  p2p::DiscoverySettings discovery;
  if (!pkarr_url.empty()) discovery.services.push_back({p2p::DiscoveryKind::PkarrPublisher, pkarr_url});
  if (!relay_url.empty()) discovery.relay_urls.push_back(relay_url);
  auto node = co_await fakes::FakeHomeNode::start(crypto::Ed25519KeyPair::generate(), std::move(discovery));
  // Answers the node's device methods for as long as the node serves.
  const auto registry = fakes::FakeDeviceRegistry::install(*node);
  // Channels, presence, read markers and group frames.
  const auto social = fakes::FakeSocialHub::install(*node, io.get_executor());
  const auto blobs = fakes::FakeBlobStore::install(*node);
  // Names and directory entries.
  const auto directory = fakes::FakeDirectoryHub::install(*node);
  social->seed(seed);
  directory->seed(seed);
  const std::string line = p2p::node_address_to_json(node->address()) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  co_await node->stop();
  io.stop();
}

}  // namespace fake_node_main_detail

int main(int argc, char** argv) {
  namespace d = fake_node_main_detail;
  std::string pkarr_url;
  std::string relay_url;
  int next = 1;
  while (argc > next + 1) {
    const std::string flag = argv[next];
    if (flag == "--pkarr") {
      pkarr_url = argv[next + 1];
    } else if (flag == "--relay") {
      relay_url = argv[next + 1];
    } else {
      break;
    }
    next += 2;
  }
  boost::asio::io_context io;
  int code = 0;
  nlohmann::json seed;
  try {
    seed = d::read_seed(argc > next ? argv[next] : nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tv_fake_node: %s\n", e.what());
    return 1;
  }
  boost::asio::co_spawn(io, d::serve(io, std::move(seed), std::move(pkarr_url), std::move(relay_url)),
                        [&](std::exception_ptr failure) {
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
