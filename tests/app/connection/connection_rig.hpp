// Peers for the connection tests: each with its own data directory, unlocked vault,
// identity, recorded page events and connection state.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/app_handle.hpp"
#include "app/connection/connect_command.hpp"
#include "app/connection/connection_state.hpp"
#include "app/connection/send_to_command.hpp"
#include "app/connection/vault_keys.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/identity_store.hpp"
#include "base/async.hpp"
#include "crypto/ed25519.hpp"
#include "mesh_client/wake_signal.hpp"
#include "p2p/loopback_harness.hpp"
#include "support/temp_dir.hpp"

namespace connection_test {

namespace asio = boost::asio;
using app::connection::AppHandle;
using app::connection::ConnectionState;
using app::connection::Timings;
using base::Json;
using p2p_test::run_async;

struct Event {
  std::string channel;
  Json payload;
};

using EventList = std::vector<Event>;
using EventCheck = std::function<bool(const EventList&)>;

// Keeps every event the connection emits; tests wait for the ones they expect.
class RecordingEmitter final : public app::connection::EventEmitter {
 public:
  explicit RecordingEmitter(asio::any_io_executor executor) : wake_(std::move(executor)) {}

  void emit(std::string_view channel, const Json& payload) override {
    {
      std::lock_guard guard(events_lock_);
      events_.push_back(Event{std::string(channel), payload});
    }
    wake_.notify();
  }

  EventList events() const {
    std::lock_guard guard(events_lock_);
    return events_;
  }

  // True once `check` holds, false when `limit` passes first.
  asio::awaitable<bool> wait_for(EventCheck check,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (check(events())) co_return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) co_return false;
      auto woke = co_await base::with_timeout(wake_.wait(), until - now);
      if (!woke) co_return check(events());
    }
  }

 private:
  mutable std::mutex events_lock_;  // guards events_
  EventList events_;
  mesh_client::WakeSignal wake_;
};

// The position of the first core://event of `type` at or after `from`; -1 when none.
inline int index_of_core(const EventList& events, std::string_view type, int from = 0) {
  for (int i = from; i < static_cast<int>(events.size()); ++i) {
    const Event& e = events[static_cast<std::size_t>(i)];
    if (e.channel == app::connection::kCoreEvent && e.payload.value("type", "") == type) return i;
  }
  return -1;
}

inline EventCheck has_core(std::string type) {
  return [type = std::move(type)](const EventList& events) { return index_of_core(events, type) >= 0; };
}

inline EventCheck has_message(std::string body, std::string from) {
  return [body = std::move(body), from = std::move(from)](const EventList& events) {
    for (const Event& e : events) {
      if (e.channel != app::connection::kCoreEvent || e.payload.value("type", "") != "message") continue;
      if (e.payload["msg"]["body"] == body && e.payload["msg"]["from"] == from) return true;
    }
    return false;
  };
}

// Short durations so that the lifecycle runs in a few seconds.
inline Timings fast_timings() {
  Timings t;
  t.probe_interval = std::chrono::milliseconds(300);
  t.ping_deadline = std::chrono::milliseconds(500);
  t.relogin = std::chrono::milliseconds(3000);
  t.send_deadline = std::chrono::milliseconds(2000);
  t.roam_debounce = std::chrono::milliseconds(50);
  t.backoff_first = std::chrono::milliseconds(200);
  t.backoff_max = std::chrono::milliseconds(1000);
  return t;
}

struct Peer {
  test_support::TempDir dir;
  app::vault::VaultKeySlot slot;
  std::string user;
  std::shared_ptr<RecordingEmitter> events;
  AppHandle app;
  std::shared_ptr<ConnectionState> state;

  app::connection::ConnectArgs lan_args(const p2p::NodeAddress& node) const {
    app::connection::ConnectArgs args;
    args.user = user;
    args.mode = "lan";
    args.node = p2p::node_address_to_json(node);
    args.display_name = "  tester  ";
    return args;
  }

  std::filesystem::path device_file() const { return *app::vault::device_file_path(dir.path(), user); }

  // The public key of this machine's device for the identity.
  p2p::NodeId device_id() const {
    auto record = app::vault::ensure_device_key(dir.path(), *slot.copy(), user, std::nullopt);
    if (!record || !record->has_value()) throw std::runtime_error("no device key");
    return crypto::Ed25519KeyPair::from_seed((*record)->seed).public_key();
  }
};

inline std::unique_ptr<Peer> make_peer(asio::any_io_executor executor, Timings timings = fast_timings()) {
  auto peer = std::make_unique<Peer>();
  peer->slot.store(crypto::SecretKey::random());
  auto user = app::vault::vault_create_identity(peer->dir.path(), peer->slot);
  if (!user) throw std::runtime_error("identity: " + user.error().message);
  peer->user = *user;
  peer->events = std::make_shared<RecordingEmitter>(executor);
  std::filesystem::path data_dir = peer->dir.path();
  auto keys = std::make_shared<app::connection::VaultIdentityKeys>(
      [data_dir]() -> base::Result<std::filesystem::path> { return data_dir; }, peer->slot);
  peer->app = AppHandle{peer->events, keys, nullptr};
  peer->state = std::make_shared<ConnectionState>(timings);
  return peer;
}

// The generation of the stored connection; none while no connection is stored.
inline asio::awaitable<std::optional<std::uint64_t>> slot_generation(ConnectionState& state) {
  auto slot = co_await state.connection.lock();
  if (!slot->has_value()) co_return std::nullopt;
  co_return (*slot)->generation;
}

// True once `check` holds, polled under `limit`; false when the limit passes first.
inline asio::awaitable<bool> eventually(std::function<bool()> check,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Connects `peer` to `node` and lets its page be ready; answers the connected identity.
inline asio::awaitable<std::string> connect_ready(Peer& peer, const p2p::NodeAddress& node) {
  app::connection::ConnectArgs args = peer.lan_args(node);
  auto id = co_await app::connection::connect(peer.state, peer.app, std::move(args));
  if (!id) throw std::runtime_error("connect failed: " + id.error().message);
  co_await app::connection::im_ready(*peer.state);
  co_return *id;
}

// send_to from `from` to `to`, which must succeed; answers the node's reference id.
inline asio::awaitable<std::uint64_t> send_ok(Peer& from, const Peer& to, std::string text) {
  auto ref = co_await app::connection::send_to(from.state, from.app, to.user, std::move(text));
  if (!ref) throw std::runtime_error("send_to failed: " + ref.error().message);
  co_return *ref;
}

}  // namespace connection_test
