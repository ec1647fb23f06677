// The application state of the one mesh connection: the connection slot, the
// parameters kept for reconnecting, the connect lock, the start gate of the inbox,
// the application handle and the roaming signal, each behind its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/connection/app_handle.hpp"
#include "app/connection/channel_posts.hpp"
#include "app/connection/held_messages.hpp"
#include "app/connection/held_retry.hpp"
#include "app/connection/send_ledger.hpp"
#include "app/connection/unanswered_sends.hpp"
#include "app/connection/unkept_copies.hpp"
#include "base/async_mutex.hpp"
#include "base/result.hpp"
#include "mesh_client/async_queue.hpp"
#include "mesh_client/mesh_client.hpp"
#include "p2p/endpoint.hpp"

namespace app::connection {

inline constexpr const char* kNotConnectedText = "尚未连接";

using std::chrono::milliseconds;

// Every duration of the connection's lifecycle; tests shorten them.
struct Timings {
  milliseconds direct_attempt{3000};         // the direct dial of a JSON node address
  milliseconds abandon_endpoint{1000};       // closing an endpoint after a failed dial
  milliseconds abandon_direct{3000};         // closing the endpoint of a failed direct attempt
  milliseconds close_shutdown{2000};         // closing the endpoint of a closed connection
  milliseconds send_deadline{5000};          // one send of send_to
  milliseconds relogin{12000};               // the re-login inside a reconnect
  milliseconds probe_interval{20000};        // between liveness pings
  milliseconds ping_deadline{5000};          // one ping
  milliseconds bye_deadline{800};            // the bye exchange
  milliseconds start_gate{8000};             // the inbox pump's wait for the page
  milliseconds address_signal_gap{25000};    // between two address-change signals
  milliseconds roam_debounce{300};           // quiet time before a roaming test
  milliseconds backoff_first{2000};          // first pause of a heal
  milliseconds backoff_max{30000};           // longest pause of a heal
  milliseconds disk_retry{kDiskRetryFirst};  // first pause of the retry of what waits for the disk
  // A direct message without its receipt is sent again after this pause, then after pauses
  // twice as long each, `resend_tries` times in all.
  milliseconds resend_first{10000};
  int resend_tries = 3;
  // When the connection moves to a new one under its users, and how long the old one drains.
  mesh_client::RenewOptions renewal{};
};

// The connection in the slot.
struct LiveConnection {
  p2p::Endpoint endpoint;
  std::shared_ptr<mesh_client::MeshClient> client;
  p2p::NodeId own_id{};
  // Unique per stored connection in this process (see ConnectionState::next_generation).
  std::uint64_t generation = 0;
};

// The parameters of the last successful connect.
struct ConnectParams {
  std::string user;
  std::string node;
  std::string display_name;
  std::vector<std::string> relay_urls;
  std::optional<std::string> pkarr_url;
  std::optional<std::string> dns_origin;
};

using Signal = std::monostate;
using SignalSender = mesh_client::QueueSender<Signal>;
using SignalReceiver = mesh_client::QueueReceiver<Signal>;

// A cell that is set once and then only read.
template <class T>
class OnceCell {
 public:
  // False when the cell was set already (the value is dropped).
  bool set(T value) {
    std::lock_guard guard(cell_lock_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard guard(cell_lock_);
    return value_;
  }

 private:
  mutable std::mutex cell_lock_;
  std::optional<T> value_;
};

class ConnectionState {
 public:
  explicit ConnectionState(Timings timings = {}) : timings(timings) {}

  const Timings timings;

  base::AsyncGuarded<std::optional<LiveConnection>> connection;
  base::AsyncGuarded<std::optional<ConnectParams>> reconnect_context;
  // Held by connect and reconnect for their whole run; taken before connection and
  // reconnect_context, never while holding either.
  base::AsyncMutex connect_lock;
  // The start gate of the newest connect's inbox pump; firing or dropping it lets the
  // pump go.
  base::AsyncGuarded<std::optional<SignalSender>> inbox_ready;
  OnceCell<AppHandle> app_handle;
  // The message events the page has not stored yet (the pumps hold them, the chat store's append
  // commands release them, im_ready hands them to a page that started again).
  const std::shared_ptr<HeldMessages> held_messages = std::make_shared<HeldMessages>();
  // What became of the page's recent sends, by the id of the copy it stored.
  SendLedger sends;
  // The direct messages the node took whose receipt has not come (sent again a few times).
  const std::shared_ptr<UnansweredSends> unanswered = std::make_shared<UnansweredSends>();
  // The user's own copies the chat store could not keep, for the page's history reads; the hold's
  // retry stores those that were sent.
  UnkeptCopies& unkept_copies = held_messages->own_copies();
  // The channels' newest seqs seen and the publishes under way, for a publish sent again.
  const std::shared_ptr<ChannelPosts> channel_posts = std::make_shared<ChannelPosts>();
  OnceCell<SignalSender> roam_signal;

  // A fresh generation for a connection about to be stored. Generations never repeat,
  // so a task that copied one can always tell whether the slot still holds its
  // connection.
  std::uint64_t next_generation() { return generation_counter_.fetch_add(1) + 1; }

  // Identities whose device this process saw refused as revoked; automatic reconnects
  // leave them alone until the user connects again.
  void mark_revoked(const std::string& user);
  void clear_revoked(const std::string& user);
  bool is_revoked(const std::string& user) const;

  // Puts one message into the roaming signal when it has been set.
  void raise_roam_signal() const;

 private:
  std::atomic<std::uint64_t> generation_counter_{0};
  mutable std::mutex revoked_lock_;  // guards revoked_
  std::set<std::string> revoked_;
};

// The live client, or "尚未连接".
boost::asio::awaitable<base::Result<std::shared_ptr<mesh_client::MeshClient>>> require_connection(
    ConnectionState& state);

}  // namespace app::connection
