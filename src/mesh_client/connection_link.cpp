/*
 * Keeps one lasting link to the node while the p2p connection beneath it is replaced.
 * pushed_stream_arrived starts renew at set stream counts; renew dials, starts a reader, signs in
 * and then swaps the current leg. A replaced leg lives on while calls hold it, drain_leg closes
 * its connection when the drain limit passes, and its destructor says bye. All of them meet in
 * LinkState, whose mutex is never held across a co_await. Until enable_renewal has supplied the
 * hooks, no renewal starts.
 */
#include "mesh_client/connection_link.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/background.hpp"
#include "base/log.hpp"
#include "mesh_client/link_control.hpp"
#include "mesh_client/mesh_client.hpp"
#include "mesh_client/mesh_reader.hpp"
#include "mesh_client/stoppable_timer.hpp"

namespace mesh_client {

namespace asio = boost::asio;

struct LinkState {
  LinkState(p2p::Connection first, asio::any_io_executor ex)
      : executor(std::move(ex)), current(std::make_shared<LinkLeg>(std::move(first), 1)) {}

  const asio::any_io_executor executor;
  mutable std::mutex lock;  // guards everything below
  std::shared_ptr<LinkLeg> current;
  // Weak, so that this list does not keep a replaced leg alive: the bye is sent when the last call
  // lets go of it.
  std::vector<std::weak_ptr<LinkLeg>> replaced;
  std::optional<Renewal> renewal;
  RenewOptions options;
  // Set by pushed_stream_arrived and cleared on each way out of renew, so at most one renewal runs
  // at a time.
  bool renewing = false;
  bool closed = false;
  // The first leg is number 1.
  std::uint64_t next_number = 2;
  std::uint64_t renewals = 0;
  // What a client on a new connection shares with the one it renews.
  p2p::NodeId self_id{};
  p2p::NodeId device_id{};
  std::shared_ptr<std::atomic<std::uint64_t>> next_gram_id;
  std::shared_ptr<PendingCalls> pending_calls;
  std::shared_ptr<StreamingCalls> streaming_calls;
  std::shared_ptr<SentToSelf> sent_to_self;
};

namespace connection_link_detail {

constexpr base::Logger kLog{"quorvel_app_lib::mesh"};
constexpr std::string_view kRenewalFailedReason = "renewal failed";

// A client that sends only on `connection`, sharing the calls, the counter and the notes to self
// of the client it renews.
MeshClient client_on(const LinkState& link, p2p::Connection connection) {
  // The sending end goes away on return, so nothing is pushed into this queue; incoming calls
  // arrive through the shares given to the new connection's reader.
  auto [unused_tx, calls_rx] = make_queue<IncomingCall>(link.executor);
  MeshClient fresh{ConnectionLink(std::move(connection), link.executor),
                   link.self_id,
                   link.device_id,
                   link.next_gram_id,
                   link.pending_calls,
                   link.streaming_calls,
                   std::nullopt,
                   std::move(calls_rx),
                   std::make_shared<ReaderState>(),
                   link.sent_to_self};
  return fresh;
}

// Ends the calls still waiting on `leg`: their queues close, and each caller finds the leg's
// connection lost.
void fail_calls_of(const LinkState& link, const LinkLeg* leg) {
  // Matches by leg identity, so calls already out on the new connection are left alone.
  const auto on_leg = [leg](const WaitingCall& call) { return call.leg.get() == leg; };
  std::vector<WaitingCall> dropped;
  if (link.pending_calls) dropped = link.pending_calls->take_all_if(on_leg);
  if (link.streaming_calls) {
    auto streams = link.streaming_calls->take_all_if(on_leg);
    std::move(streams.begin(), streams.end(), std::back_inserter(dropped));
  }
  if (!dropped.empty())
    kLog.warn("calls still out on a replaced connection end with it", {{"calls", dropped.size()}});
}

// The drain bound of a replaced leg; stopped when the leg goes first.
asio::awaitable<void> drain_leg(std::weak_ptr<LinkState> link, std::weak_ptr<LinkLeg> leg,
                                std::shared_ptr<StoppableTimer> drain, std::chrono::milliseconds limit) {
  // False means the timer was stopped, because the leg has gone or the client has closed.
  if (!co_await drain->wait(limit)) co_return;
  auto held = leg.lock();
  if (!held) co_return;
  held->connection.close(0, kByeReason);
  // The close runs on the connection's strand: its calls find the reason once it has.
  (void)co_await held->connection.closed();
  if (auto state = link.lock()) fail_calls_of(*state, held.get());
}

asio::awaitable<void> bye_then_close(p2p::Connection connection, p2p::NodeId sender,
                                     std::chrono::milliseconds limit) {
  co_await send_bye_on(std::move(connection), sender, limit);
}

void end_renewing(LinkState& link) {
  std::lock_guard guard(link.lock);
  link.renewing = false;
}

asio::awaitable<void> renew(std::shared_ptr<LinkState> link, ReaderShares shares) {
  std::optional<Renewal> hooks;
  RenewOptions options;
  std::uint64_t number = 0;
  {
    std::lock_guard guard(link->lock);
    // Copied so that dialling and signing in run without the lock, even if close takes the
    // originals away meanwhile.
    hooks = link->renewal;
    options = link->options;
    // Taken before the dial and not given back on failure: if the attempt for leg 2 fails, the
    // next one is leg 3. A number therefore never stands for two connections.
    number = link->next_number++;
  }
  if (!hooks) {
    end_renewing(*link);
    co_return;
  }
  auto dialled = co_await hooks->dial();
  if (!dialled) {
    kLog.warn("renewing the connection to the node failed", {{"error", dialled.error().message}});
    end_renewing(*link);
    co_return;
  }
  p2p::Connection connection = *dialled;
  // The new connection's reader hands what it takes in to the same calls and queues.
  ReaderShares next = shares;
  next.connection = connection;
  next.state = std::make_shared<ReaderState>();
  next.leg_number = number;
  base::spawn_detached(link->executor, "mesh reader", mesh_reader(std::move(next)));

  MeshClient fresh = client_on(*link, connection);
  // Stands as success when there is no sign_in hook.
  base::Status signed_in{};
  // The sign-in is bounded: a node that never answers it would hold the renewal (and with the new
  // connection's reader, the client's queues) for good.
  if (hooks->sign_in) signed_in = co_await base::with_timeout(hooks->sign_in(fresh), options.sign_in);
  const std::function<void()> moved = std::move(hooks->moved);
  hooks.reset();

  std::shared_ptr<LinkLeg> old;
  auto drain = std::make_shared<StoppableTimer>(link->executor);
  bool closed = false;
  {
    std::lock_guard guard(link->lock);
    // Read under the same lock as the swap, so a concurrent close cannot slip between them: either
    // it finds the new leg as current and closes it, or `closed` is seen here and the new
    // connection is closed below.
    closed = link->closed;
    if (signed_in && !closed) {
      old = std::exchange(link->current, std::make_shared<LinkLeg>(connection, number));
      // Filling this in is what makes the leg's destructor say bye; a leg that was never replaced
      // goes without one.
      old->replaced =
          LinkLeg::Replaced{link->executor, link->self_id, options.bye, [drain] { drain->stop(); }};
      // Drops the legs that are already gone, so the list does not grow with every renewal.
      std::erase_if(link->replaced, [](const std::weak_ptr<LinkLeg>& leg) { return leg.expired(); });
      link->replaced.push_back(old);
      ++link->renewals;
    }
    link->renewing = false;
  }
  // The old leg is still current here, so the client carries on with it and a later stream count
  // can try again.
  if (!signed_in) {
    kLog.warn("signing a renewed connection in failed", {{"error", signed_in.error().message}});
    connection.close(0, kRenewalFailedReason);
    co_return;
  }
  if (closed) {
    connection.close(0, kByeReason);
    co_return;
  }
  kLog.info("moved to a new connection to the node", {{"pushed_streams", options.pushed_streams}});
  // drain_leg takes the link and the leg as weak pointers, so a waiting drain keeps neither alive.
  base::spawn_detached(drain->strand(), "leg drain", drain_leg(link, old, drain, options.drain));
  // Says bye at once when no call is out on it.
  old.reset();
  if (moved) moved();
}

}  // namespace connection_link_detail

LinkLeg::~LinkLeg() {
  if (!replaced) return;
  if (replaced->stop_drain) replaced->stop_drain();
  // A destructor cannot wait, so the connection is moved into a detached coroutine that outlives
  // the leg.
  base::spawn_detached(
      replaced->executor, "leg bye",
      connection_link_detail::bye_then_close(std::move(connection), replaced->sender, replaced->bye));
}

std::string connection_lost_text(const p2p::CloseReason& reason) {
  return "connection lost: " + reason.display();
}

ConnectionLink::ConnectionLink(p2p::Connection first, asio::any_io_executor executor)
    : remote_(first.remote_node_id()) {
  state_ = std::make_shared<LinkState>(std::move(first), std::move(executor));
}

p2p::Connection ConnectionLink::current() const {
  std::lock_guard guard(state_->lock);
  return state_->current->connection;
}

std::shared_ptr<LinkLeg> ConnectionLink::leg() const {
  std::lock_guard guard(state_->lock);
  return state_->current;
}

const p2p::NodeId& ConnectionLink::remote_node_id() const { return remote_; }

void ConnectionLink::close(std::uint64_t code, std::string_view reason) const {
  std::vector<p2p::Connection> every;
  std::optional<Renewal> hooks;
  {
    std::lock_guard guard(state_->lock);
    state_->closed = true;
    // Swapped out so that the hooks are destroyed after the lock is released; whatever they
    // captured may then use the link without deadlocking on its mutex.
    hooks.swap(state_->renewal);
    every.push_back(state_->current->connection);
    for (const auto& replaced : state_->replaced) {
      auto leg = replaced.lock();
      if (!leg) continue;
      every.push_back(leg->connection);
      // Its calls stay as those of a closed connection do; no drain bound outlives the client's close.
      if (leg->replaced && leg->replaced->stop_drain) leg->replaced->stop_drain();
    }
  }
  // Closed outside the lock, from the copies collected above.
  for (p2p::Connection& connection : every) connection.close(code, reason);
}

asio::awaitable<base::Result<p2p::CloseReason>> ConnectionLink::closed() const {
  for (;;) {
    std::optional<p2p::Connection> connection;
    std::uint64_t number = 0;
    {
      std::lock_guard guard(state_->lock);
      connection = state_->current->connection;
      number = state_->current->number;
    }
    auto reason = co_await connection->closed();
    std::lock_guard guard(state_->lock);
    // The end of a replaced connection is not the end of the link. If leg 1 closes after leg 2
    // took over, the numbers differ and the loop waits on leg 2; it returns once the current leg
    // has ended or the link was closed.
    if (state_->closed || state_->current->number == number) co_return reason;
  }
}

std::optional<p2p::CloseReason> ConnectionLink::close_reason() const { return current().close_reason(); }

std::size_t ConnectionLink::connections() const {
  std::lock_guard guard(state_->lock);
  // The 1 is the current leg; the rest are replaced legs that something still holds.
  return 1 + static_cast<std::size_t>(std::count_if(state_->replaced.begin(), state_->replaced.end(),
                                                    [](const auto& leg) { return !leg.expired(); }));
}

std::uint64_t ConnectionLink::renewals() const {
  std::lock_guard guard(state_->lock);
  return state_->renewals;
}

void enable_renewal(MeshClient& client, Renewal renewal, RenewOptions options) {
  LinkState& link = *client.connection.state();
  std::lock_guard guard(link.lock);
  // A link closed earlier stays closed: it takes no hooks, so nothing can dial for it again.
  if (link.closed) return;
  link.renewal = std::move(renewal);
  link.options = options;
  link.self_id = client.self_id;
  link.device_id = client.device_id;
  link.next_gram_id = client.next_gram_id;
  link.pending_calls = client.pending_calls;
  link.streaming_calls = client.streaming_calls;
  link.sent_to_self = client.sent_to_self;
}

void pushed_stream_arrived(const ReaderShares& shares, std::size_t count) {
  const std::shared_ptr<LinkState>& link = shares.link;
  if (!link) return;
  {
    std::lock_guard guard(link->lock);
    const std::size_t every = link->options.pushed_streams;
    // With pushed_streams at 100, counts 100 and 200 start a renewal and 150 does not; 0 turns
    // renewal off and must be tested before the remainder is taken.
    if (!link->renewal || link->closed || link->renewing || every == 0 || count % every != 0) return;
    // Streams still arriving on a replaced leg must not renew the connection that has taken its
    // place.
    if (link->current->number != shares.leg_number) return;
    // Set under the same lock as the tests above, so two streams arriving together cannot both
    // start a renewal.
    link->renewing = true;
  }
  base::spawn_detached(link->executor, "link renewal", connection_link_detail::renew(link, shares));
}

}  // namespace mesh_client
