/*
 * Follows direct messages until their receipts come and sends them again meanwhile. track
 * registers a frame and hands out a timer, on which resend_unanswered pauses between tries; a
 * receipt, or being pushed out by newer frames, stops that timer and so ends the task. frames_ and
 * order_ hold the same keys and have to change together under the lock, as do early_ and
 * early_order_.
 */
#include "app/connection/unanswered_sends.hpp"

#include <algorithm>
#include <cstring>

#include "app/connection/connection_state.hpp"
#include "app/connection/message_sends.hpp"
#include "base/async.hpp"
#include "base/log.hpp"

namespace app::connection {

namespace {
constexpr base::Logger kResendLog{"quorvel_app_lib::connection"};
}  // namespace

// The peer is part of the key, so a receipt counts only for the receiver the frame went to. A peer
// of the wrong length gives no key, and the callers then do nothing.
std::optional<UnansweredSends::Key> UnansweredSends::key_of(base::ByteView peer, std::uint64_t gram_id) {
  p2p::NodeId id{};
  if (peer.size() != id.size()) return std::nullopt;
  std::copy(peer.begin(), peer.end(), id.begin());
  return Key{id, gram_id};
}

UnansweredSends::~UnansweredSends() {
  for (auto& [key, followed] : frames_) followed.timer->stop();
}

std::shared_ptr<mesh_client::StoppableTimer> UnansweredSends::track(const mesh::Gram& gram,
                                                                    boost::asio::any_io_executor executor) {
  auto key = key_of(base::as_bytes(gram.receiver()), gram.gram_id());
  // A limit of 0 has to leave here: the loop below would otherwise ask an empty order_ for its
  // front.
  if (!key || limit_ == 0) return nullptr;
  std::lock_guard guard(lock_);
  if (frames_.contains(*key) || early_.contains(*key)) return nullptr;
  // With a limit of 2 and a and b followed, tracking c stops and drops a.
  while (frames_.size() >= limit_) {
    auto oldest = frames_.find(order_.front());
    oldest->second.timer->stop();
    frames_.erase(oldest);
    order_.pop_front();
  }
  // Queued before the map entry is made, which stores the iterator to this place; erasing other
  // list elements leaves it valid.
  order_.push_back(*key);
  auto timer = std::make_shared<mesh_client::StoppableTimer>(std::move(executor));
  frames_.emplace(*key, Followed{gram, std::prev(order_.end()), timer});
  return timer;
}

void UnansweredSends::receipted(base::ByteView from, std::uint64_t gram_id) {
  auto key = key_of(from, gram_id);
  if (!key) return;
  {
    std::lock_guard guard(lock_);
    // A repeated receipt for a frame already forgotten is recorded here too. The set keeps
    // duplicates out of the queue, and the 257th key pushes out the first.
    if (!frames_.contains(*key) && early_.insert(*key).second) {
      early_order_.push_back(*key);
      if (early_order_.size() > kEarlyKept) {
        early_.erase(early_order_.front());
        early_order_.pop_front();
      }
    }
  }
  // Called after the guard's scope has closed, since forget locks the same non-recursive mutex.
  forget(from, gram_id);
}

bool UnansweredSends::waiting(base::ByteView to, std::uint64_t gram_id) const {
  auto key = key_of(to, gram_id);
  if (!key) return false;
  std::lock_guard guard(lock_);
  return frames_.contains(*key);
}

void UnansweredSends::forget(base::ByteView to, std::uint64_t gram_id) {
  auto key = key_of(to, gram_id);
  if (!key) return;
  std::lock_guard guard(lock_);
  auto it = frames_.find(*key);
  if (it == frames_.end()) return;
  it->second.timer->stop();
  order_.erase(it->second.place);
  frames_.erase(it);
}

std::size_t UnansweredSends::size() const {
  std::lock_guard guard(lock_);
  return frames_.size();
}

boost::asio::awaitable<void> resend_unanswered(std::weak_ptr<ConnectionState> state, mesh::Gram gram,
                                               std::shared_ptr<mesh_client::StoppableTimer> timer) {
  // Both refer into gram, which is the coroutine's own parameter and so lasts across every
  // suspension.
  const base::ByteView to = base::as_bytes(gram.receiver());
  const std::string& signer = gram.sender();
  std::chrono::milliseconds pause{};
  int tries = 0;
  {
    auto held = state.lock();
    if (!held) co_return;
    pause = held->timings.resend_first;
    tries = held->timings.resend_tries;
  }
  // A first pause of 5 s and 3 tries give pauses of 5, 10 and 20 s. A round without a connection,
  // or on another identity's link, uses up a try as well.
  for (int round = 0; round < tries; ++round) {
    // Stopped: the receipt came, or the message was let go.
    if (!co_await timer->wait(pause)) co_return;
    pause *= 2;
    auto held = state.lock();
    if (!held) co_return;
    // The receipt may have come between the end of the pause and this point.
    if (!held->unanswered->waiting(to, gram.gram_id())) co_return;
    auto client = co_await require_connection(*held);
    if (!client) continue;
    // Only on a link of the identity that signed it: after a switch to another identity the frame
    // waits (the node must not learn that the two are one person).
    if (!std::equal(signer.begin(), signer.end(), (*client)->self_id.begin(), (*client)->self_id.end(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
      continue;
    auto sent = co_await base::with_timeout(send_built_gram(**client, gram), held->timings.send_deadline);
    kResendLog.info("未收到回执的消息已再次发送",
                    {{"seq", std::to_string(gram.gram_id())}, {"try", round + 1}, {"ok", sent.has_value()}});
  }
  if (auto held = state.lock()) held->unanswered->forget(to, gram.gram_id());
}

}  // namespace app::connection
