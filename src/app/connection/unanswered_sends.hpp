// The direct messages the node took (the sender's ✓) whose receiver has not sent its receipt yet
// (no ✓✓). The node hands a message to the receiver's link as it stands; a link the receiver gave
// up without the node knowing (a stalled node, a receiver whose transport timed out) takes it and
// it is gone. Each such message is sent again, as the same frame, a few times with growing pauses
// until its receipt comes: the receiver keeps one copy of a frame (by its sender, time and id) and
// answers each copy with a receipt, so a copy sent again is never a second message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "base/bytes.hpp"
#include "mesh/records.hpp"
#include "mesh_client/stoppable_timer.hpp"
#include "p2p/node_id.hpp"

namespace app::connection {

class ConnectionState;

// Messages followed at most; beyond that the oldest is let go (not sent again).
inline constexpr std::size_t kMaxUnansweredSends = 2000;

class UnansweredSends {
 public:
  explicit UnansweredSends(std::size_t limit = kMaxUnansweredSends) : limit_(limit) {}
  // Stops the pauses of every message still followed: their tasks end.
  ~UnansweredSends();
  UnansweredSends(const UnansweredSends&) = delete;
  UnansweredSends& operator=(const UnansweredSends&) = delete;

  // Follows `gram` (a direct message the node took) until its receipt comes; answers the timer
  // its sending again pauses on (stopped once the receipt comes or it is let go), or nothing when
  // it is followed already.
  std::shared_ptr<mesh_client::StoppableTimer> track(const mesh::Gram& gram,
                                                     boost::asio::any_io_executor executor);
  // The receiver `from` sent the receipt of the frame `gram_id` (also before it is followed).
  void receipted(base::ByteView from, std::uint64_t gram_id);
  // Whether the frame still waits for its receipt.
  bool waiting(base::ByteView to, std::uint64_t gram_id) const;
  // No longer followed (its last try went out).
  void forget(base::ByteView to, std::uint64_t gram_id);
  std::size_t size() const;

 private:
  using Key = std::pair<p2p::NodeId, std::uint64_t>;
  static std::optional<Key> key_of(base::ByteView peer, std::uint64_t gram_id);
  const std::size_t limit_;
  mutable std::mutex lock_;  // guards order_ and frames_
  std::list<Key> order_;     // oldest first
  struct Followed {
    mesh::Gram gram;
    std::list<Key>::iterator place;
    std::shared_ptr<mesh_client::StoppableTimer> timer;
  };
  std::map<Key, Followed> frames_;
  // Receipts of frames not followed (yet): a receipt may overtake the node's answer to the send.
  static constexpr std::size_t kEarlyKept = 256;
  std::set<Key> early_;
  std::deque<Key> early_order_;
};

// Sends `gram` (followed in `state`'s unanswered sends) again on the live connection while its
// receipt has not come: after the first pause of `state`'s timings, then after pauses twice as
// long each, for the timings' number of tries; then lets it go. Run as a task of its own.
// Runs on `timer`'s strand.
boost::asio::awaitable<void> resend_unanswered(std::weak_ptr<ConnectionState> state, mesh::Gram gram,
                                               std::shared_ptr<mesh_client::StoppableTimer> timer);

}  // namespace app::connection
