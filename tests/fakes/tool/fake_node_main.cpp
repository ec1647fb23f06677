// tv_fake_node: the fake home node as a program of its own, for end-to-end runs of the
// application. Binds on loopback under a fresh key, keeps a device registry (device hellos,
// lists, renames, revocations and sign-ins), the social state (channels, presence, read
// markers, group frames, groups, rosters, invites), names and the directory, and a blob store;
// seeds them from the JSON file named as its argument, if any (see fake_node_seed.json), prints its node
// address as one line of JSON on standard output and serves until it receives SIGINT or SIGTERM.
// With `--pkarr URL` (before the seed file) it also publishes its signed address record to that
// discovery service, so that it can be reached by its id alone; with `--relay URL` it keeps a
// connection to that relay server and can be reached through it.
// With `--state DIR` it keeps its key in DIR/node-key and its accounts, names and device records
// in DIR/node-state.json (written when it stops), so that a restart serves the same identities and
// devices (fake_node_state.hpp), and the blobs it is given in DIR/blobs (each written as it comes,
// at most 512 MiB in all, past which an upload is refused; fake_blob_store.hpp), so that a picture
// of a message handed over before the restart still downloads after it. The messages it keeps for
// an identity that is away are kept only while it runs.
// With `--hold-away` (the try-out's node) a message for an identity that has a device here but no
// connection is kept for it and handed over when it connects again, as a home node does.
// The seed's "echo" member lists entity ids that answer like a connected friend: a direct message
// to one of them gets that entity's receipt and comes back from it unchanged.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "fakes/fake_blob_store.hpp"
#include "fakes/fake_device_registry.hpp"
#include "fakes/fake_directory_hub.hpp"
#include "fakes/fake_home_node.hpp"
#include "fakes/fake_node_state.hpp"
#include "fakes/fake_social_hub.hpp"
#include "fakes/tool/fake_program.hpp"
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

// The entities of the seed's "echo" list answer direct messages as if they were connected: their
// receipt, then the message back from them.
void install_echoes(fakes::FakeHomeNode& node, const nlohmann::json& seed, asio::any_io_executor executor) {
  if (!seed.contains("echo") || !seed["echo"].is_array()) return;
  auto serial = std::make_shared<std::atomic<std::uint64_t>>(1);
  for (const auto& entry : seed["echo"]) {
    auto bytes = entry.is_string() ? base::hex_decode(entry.get<std::string>()) : base::Result<base::Bytes>();
    if (!bytes || bytes->size() != p2p::kNodeIdSize) continue;
    p2p::NodeId friend_id{};
    std::copy(bytes->begin(), bytes->end(), friend_id.begin());
    std::weak_ptr<fakes::FakeHomeNode> weak = node.shared_from_this();
    node.on_frame_to(friend_id, [weak, friend_id, executor, serial](const mesh::Gram& frame) {
      auto self = weak.lock();
      if (!self) return fakes::FakeReply::ok();
      if (frame.kind() == mesh::GramKind::DirectMessage && frame.sender().size() == p2p::kNodeIdSize) {
        p2p::NodeId to{};
        std::copy(frame.sender().begin(), frame.sender().end(), to.begin());
        mesh::Gram echo = frame;
        echo.set_gram_id(serial->fetch_add(1));
        echo.clear_ref_gram_id();
        echo.set_sender(std::string(base::as_text(friend_id)));
        echo.set_receiver(frame.sender());
        echo.set_timestamp_ms(static_cast<std::uint64_t>(base::now_unix_millis()));
        mesh::Gram receipt = fakes::receipt_frame(friend_id, frame);
        asio::co_spawn(
            executor,
            [self, to, receipt = std::move(receipt), echo = std::move(echo)]() -> asio::awaitable<void> {
              (void)co_await self->push(to, receipt);
              (void)co_await self->push(to, echo);
            },
            asio::detached);
      }
      return fakes::FakeReply::with_frame(fakes::receipt_frame(self->node_id(), frame));
    });
  }
}

asio::awaitable<void> serve(asio::io_context& io, nlohmann::json seed, std::string pkarr_url,
                            std::string relay_url, std::filesystem::path state_dir, bool hold_away) {
  p2p::DiscoverySettings discovery;
  if (!pkarr_url.empty()) discovery.services.push_back({p2p::DiscoveryKind::PkarrPublisher, pkarr_url});
  if (!relay_url.empty()) discovery.relay_urls.push_back(relay_url);
  auto node = co_await fakes::FakeHomeNode::start(fakes::fake_node_key(state_dir), std::move(discovery));
  // Answers the node's device methods for as long as the node serves.
  const auto registry = fakes::FakeDeviceRegistry::install(*node);
  // Channels, presence, read markers and group frames.
  const auto social = fakes::FakeSocialHub::install(*node, io.get_executor());
  const auto blobs = state_dir.empty() ? fakes::FakeBlobStore::install(*node)
                                       : fakes::FakeBlobStore::install(*node, state_dir / "blobs");
  // Names and directory entries.
  const auto directory = fakes::FakeDirectoryHub::install(*node);
  social->seed(seed);
  directory->seed(seed);
  fakes::restore_node_state(*registry, *directory, fakes::read_node_state(state_dir));
  // Written again at once: a state an earlier version kept with passwords in clear holds only
  // their records from this start on.
  if (!state_dir.empty() && std::filesystem::exists(state_dir / "node-state.json")) {
    if (auto kept = fakes::keep_node_state(state_dir, *registry, *directory); !kept)
      std::fprintf(stderr, "tv_fake_node: the state was not kept: %s\n", kept.error().message.c_str());
  }
  install_echoes(*node, seed, io.get_executor());
  if (hold_away) {
    // For the identities that logged in here: a device of theirs is on record.
    node->hold_for_away([weak = std::weak_ptr<fakes::FakeDeviceRegistry>(registry)](const p2p::NodeId& id) {
      const auto known = weak.lock();
      return known && !known->devices(id).empty();
    });
  }
  co_await fake_program::announce_and_wait(io, p2p::node_address_to_json(node->address()) + "\n");
  if (!state_dir.empty()) {
    if (auto kept = fakes::keep_node_state(state_dir, *registry, *directory); !kept)
      std::fprintf(stderr, "tv_fake_node: the state was not kept: %s\n", kept.error().message.c_str());
  }
  co_await node->stop();
}

}  // namespace fake_node_main_detail

int main(int argc, char** argv) {
  namespace d = fake_node_main_detail;
  std::string pkarr_url;
  std::string relay_url;
  std::filesystem::path state_dir;
  bool hold_away = false;
  int next = 1;
  while (argc > next) {
    const std::string flag = argv[next];
    if (flag == "--hold-away") {
      hold_away = true;
      next += 1;
      continue;
    }
    if (argc == next + 1) break;
    if (flag == "--pkarr") {
      pkarr_url = argv[next + 1];
    } else if (flag == "--relay") {
      relay_url = argv[next + 1];
    } else if (flag == "--state") {
      state_dir = argv[next + 1];
    } else {
      break;
    }
    next += 2;
  }
  nlohmann::json seed;
  try {
    seed = d::read_seed(argc > next ? argv[next] : nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tv_fake_node: %s\n", e.what());
    return 1;
  }
  return fake_program::run("tv_fake_node", [&](boost::asio::io_context& io) {
    return d::serve(io, std::move(seed), std::move(pkarr_url), std::move(relay_url), std::move(state_dir),
                    hold_away);
  });
}
