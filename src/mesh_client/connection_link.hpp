// The connection under a client, which the client can renew: the QUIC library we build on
// (ngtcp2 0.12) keeps a record of every stream the node opened towards us until the connection
// closes, and the node pushes each result and message on a stream of its own. Past a number of
// such streams the client opens a new connection to the same node on its owner's endpoint, signs
// it in as the owner did the first one, and moves over before it lets go of the old one: new calls
// and exchanges go out on the new connection, calls already out on the old one finish there (their
// results are taken on either), and the old one says bye once its last call has ended, or after a
// bounded drain time, when the calls still on it fail as on a lost connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "p2p/close_reason.hpp"
#include "p2p/connection.hpp"
#include "p2p/node_id.hpp"

namespace mesh_client {

struct MeshClient;
struct LinkState;

// About 350 bytes each stay in the QUIC library per pushed stream: 8 192 keep about 3 MB.
inline constexpr std::size_t kRenewAfterPushedStreams = 8192;
// How long a replaced connection serves the calls that went out on it.
inline constexpr std::chrono::milliseconds kRenewalDrain{std::chrono::minutes(5)};
// The bye of a replaced connection, as bounded as every other bye.
inline constexpr std::chrono::milliseconds kRenewalBye{800};
// How long a new connection's sign-in may take, as long as the re-login of a reconnect.
inline constexpr std::chrono::milliseconds kRenewalSignIn{12000};

struct RenewOptions {
  // Streams the node pushed on one connection before the client renews it; 0 never.
  std::size_t pushed_streams = kRenewAfterPushedStreams;
  std::chrono::milliseconds drain = kRenewalDrain;
  std::chrono::milliseconds bye = kRenewalBye;
  // Past it the sign-in is given up as failed: until then no other renewal starts, and the new
  // connection's reader keeps the client's queues open even once the old connection is gone.
  std::chrono::milliseconds sign_in = kRenewalSignIn;
};

// What the owner of a connection gives for its renewal.
struct Renewal {
  // A new connection to the same node, on the owner's endpoint.
  std::function<boost::asio::awaitable<base::Result<p2p::Connection>>()> dial;
  // Signs a new connection in as the first one was (the device hello, the registration).
  // `fresh` sends only on the new connection; a failure closes it and keeps the old one. Empty
  // when the node takes a new connection as it is.
  std::function<boost::asio::awaitable<base::Status>(MeshClient& fresh)> sign_in;
  // Told each time new calls start going out on a new connection; may be empty.
  std::function<void()> moved;
};

// One connection of a client. The calls that go out on it hold it; once a newer connection has
// taken its place it says bye when the last of them lets go.
struct LinkLeg {
  LinkLeg(p2p::Connection c, std::uint64_t n) : connection(std::move(c)), number(n) {}
  LinkLeg(const LinkLeg&) = delete;
  LinkLeg& operator=(const LinkLeg&) = delete;
  ~LinkLeg();

  p2p::Connection connection;
  const std::uint64_t number;
  // Set (under the link's lock) when the leg is replaced.
  struct Replaced {
    boost::asio::any_io_executor executor;
    p2p::NodeId sender{};
    std::chrono::milliseconds bye{};
    std::function<void()> stop_drain;
  };
  std::optional<Replaced> replaced;
};

// "connection lost: " and why, as the transport words a stream on a connection that ended.
std::string connection_lost_text(const p2p::CloseReason& reason);

// The handle every copy of a client shares.
class ConnectionLink {
 public:
  ConnectionLink(p2p::Connection first, boost::asio::any_io_executor executor);

  // The connection that new calls and exchanges go out on.
  p2p::Connection current() const;
  // The same, held for a call that goes out on it.
  std::shared_ptr<LinkLeg> leg() const;
  const p2p::NodeId& remote_node_id() const;

  // Closes every connection of the client, the replaced ones too; no renewal follows.
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits until the connection ends without a newer one in its place.
  boost::asio::awaitable<base::Result<p2p::CloseReason>> closed() const;
  std::optional<p2p::CloseReason> close_reason() const;

  // How many connections the client holds (the current one and replaced ones that still
  // serve calls), and how many times it moved to a new one.
  std::size_t connections() const;
  std::uint64_t renewals() const;

  const std::shared_ptr<LinkState>& state() const { return state_; }

 private:
  std::shared_ptr<LinkState> state_;
  p2p::NodeId remote_{};
};

// From now on `client` renews its connection as `options` say. Call once the client is signed in.
void enable_renewal(MeshClient& client, Renewal renewal, RenewOptions options = {});

}  // namespace mesh_client
