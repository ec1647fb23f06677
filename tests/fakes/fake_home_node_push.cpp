// The fake node's pushes: to a client by its id or on a chosen connection, whole, stalled, or a
// call's results scattered over a client's connections.
#include "fakes/fake_home_node.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "fakes/fake_home_node_detail.hpp"

namespace fakes {

namespace asio = boost::asio;

namespace fake_home_node_detail {

// A client counts itself connected once it has sent its last handshake flight, which the node may
// not have taken in yet: a frame sent at once to a client that just dialled waits for its
// connection a little, as a node that knows its clients from the handshake would not miss it.
asio::awaitable<std::optional<p2p::Connection>> arriving(
    std::function<std::optional<p2p::Connection>()> find) {
  std::optional<p2p::Connection> connection = find();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int tries = 0; !connection && tries < kArrivalPolls; ++tries) {
    pause.expires_after(kArrivalPoll);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    connection = find();
  }
  co_return connection;
}

}  // namespace fake_home_node_detail

asio::awaitable<base::Status> FakeHomeNode::push_bytes(p2p::NodeId to, base::Bytes raw) {
  const std::function<std::optional<p2p::Connection>()> find = [this, &to] { return connection_of(to); };
  auto connection = co_await fake_home_node_detail::arriving(find);
  if (!connection) co_return base::fail("fake node: no client connected as that id");
  co_return co_await push_via(*connection, std::move(raw));
}

asio::awaitable<base::Status> FakeHomeNode::push_via(p2p::Connection connection, base::Bytes raw) {
  auto stream = co_await connection.open_uni();
  if (!stream) co_return base::fail(stream.error());
  if (auto w = co_await stream->write_all(raw); !w) co_return base::fail(w.error());
  co_return stream->finish();
}

std::optional<p2p::Connection> FakeHomeNode::opened_at(std::size_t nth) const {
  std::lock_guard lock(state_lock);
  if (nth < opened_.size() && accepted_count_ == opened_.size()) return opened_[nth];
  return std::nullopt;
}

asio::awaitable<std::optional<p2p::Connection>> FakeHomeNode::arrived_at(std::size_t nth) {
  const std::function<std::optional<p2p::Connection>()> find = [this, nth] { return opened_at(nth); };
  co_return co_await fake_home_node_detail::arriving(find);
}

asio::awaitable<base::Status> FakeHomeNode::push_on(std::size_t nth, mesh::Gram gram) {
  auto connection = co_await arrived_at(nth);
  if (!connection) co_return base::fail("fake node: no such connection");
  co_return co_await push_via(*connection, frame_bytes(gram));
}

asio::awaitable<base::Status> FakeHomeNode::push_receipts_on(std::size_t nth, int count) {
  mesh::Gram request;
  request.set_gram_id(1);
  for (int i = 0; i < count; ++i) {
    if (auto pushed = co_await push_on(nth, receipt_frame(node_id(), request)); !pushed) co_return pushed;
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> FakeHomeNode::push(p2p::NodeId to, mesh::Gram gram) {
  co_return co_await push_bytes(to, frame_bytes(gram));
}

asio::awaitable<base::Status> FakeHomeNode::push_stalled(p2p::NodeId to, base::Bytes partial) {
  auto connection = connection_of(to);
  if (!connection) co_return base::fail("fake node: no client connected as that id");
  co_return co_await stall_via(*connection, std::move(partial));
}

asio::awaitable<base::Status> FakeHomeNode::push_stalled_on(std::size_t nth, base::Bytes partial) {
  auto connection = co_await arrived_at(nth);
  if (!connection) co_return base::fail("fake node: no such connection");
  co_return co_await stall_via(*connection, std::move(partial));
}

asio::awaitable<base::Status> FakeHomeNode::stall_via(p2p::Connection connection, base::Bytes partial) {
  auto stream = co_await connection.open_uni();
  if (!stream) co_return base::fail(stream.error());
  if (auto w = co_await stream->write_all(partial); !w) co_return base::fail(w.error());
  std::lock_guard lock(state_lock);
  stalled_.push_back(std::move(*stream));
  co_return base::Status{};
}

void FakeHomeNode::scatter_results_to(p2p::NodeId receiver, std::vector<ScatteredResult> order) {
  std::lock_guard lock(state_lock);
  scatters_[receiver] = Scatter{std::move(order), {}};
}

bool FakeHomeNode::scatters(const mesh::Gram& frame, std::vector<mesh::Gram>& ready,
                            std::vector<ScatteredResult>& order) {
  if (frame.kind() != mesh::GramKind::RpcResponse || !frame.has_ref_gram_id()) return false;
  std::lock_guard lock(state_lock);
  auto it = scatters_.find(fake_home_node_detail::id_of(frame.receiver()));
  if (it == scatters_.end()) return false;
  auto& held = it->second.held[frame.ref_gram_id()];
  held.push_back(frame);
  if (held.size() < it->second.order.size()) return true;
  ready = std::move(held);
  it->second.held.erase(frame.ref_gram_id());
  order = it->second.order;
  return true;
}

asio::awaitable<void> FakeHomeNode::push_scattered(std::vector<mesh::Gram> results,
                                                   std::vector<ScatteredResult> order) {
  auto self = shared_from_this();
  for (const ScatteredResult& r : order) {
    // A renewal's connection may take longer to come than a push waits for one.
    std::optional<p2p::Connection> connection;
    for (int tries = 0; !connection && tries < 20; ++tries) connection = co_await arrived_at(r.on);
    if (connection && r.index < results.size())
      (void)co_await push_via(*connection, frame_bytes(results[r.index]));
  }
}

void FakeHomeNode::hold_for_away(std::function<bool(const p2p::NodeId& receiver)> holds) {
  std::lock_guard lock(state_lock);
  holds_ = std::move(holds);
}

std::size_t FakeHomeNode::held_for(const p2p::NodeId& receiver) const {
  std::lock_guard lock(state_lock);
  auto it = held_.find(receiver);
  return it == held_.end() ? 0 : it->second.size();
}

FakeHomeNode::Hold FakeHomeNode::hold_if_away(const mesh::Gram& frame) {
  // A result answers a call of a connection that is gone: nobody waits for it any more.
  if (frame.kind() == mesh::GramKind::RpcResponse || frame.receiver().size() != p2p::kNodeIdSize)
    return Hold::No;
  const p2p::NodeId receiver = fake_home_node_detail::id_of(frame.receiver());
  std::function<bool(const p2p::NodeId&)> holds;
  bool waiting = false;
  {
    std::lock_guard lock(state_lock);
    holds = holds_;
    auto it = held_.find(receiver);
    waiting = it != held_.end() && !it->second.empty();
  }
  if (!holds) return Hold::No;
  // Behind what is kept already, so that the client gets its frames in order.
  if (!waiting && connected(receiver)) return Hold::No;
  // Asked without the node's lock: the answer may come from the node's own records.
  if (!holds(receiver)) return Hold::No;
  {
    std::lock_guard lock(state_lock);
    auto& kept = held_[receiver];
    if (kept.size() >= kHeldPerClient) return Hold::Full;
    kept.push_back(frame);
  }
  // It may have come back meanwhile.
  hand_over_held(receiver);
  return Hold::Kept;
}

void FakeHomeNode::hand_over_held(const p2p::NodeId& id) {
  {
    std::lock_guard lock(state_lock);
    auto it = held_.find(id);
    if (it == held_.end() || it->second.empty() || handing_over_.contains(id)) return;
    handing_over_.insert(id);
  }
  asio::co_spawn(closes_->channel.get_executor(), push_held(shared_from_this(), id), asio::detached);
}

// One task a client at a time: each frame leaves the store once its push went out; a push that
// fails leaves it and the rest for the client's next connection.
asio::awaitable<void> FakeHomeNode::push_held(std::shared_ptr<FakeHomeNode> self, p2p::NodeId id) {
  (void)self;
  int failures = 0;
  for (;;) {
    std::optional<mesh::Gram> next;
    std::optional<p2p::Connection> connection = connection_of(id);
    {
      std::lock_guard lock(state_lock);
      auto it = held_.find(id);
      if (connection && it != held_.end() && !it->second.empty()) next = it->second.front();
      if (!next) {
        handing_over_.erase(id);
        if (it != held_.end() && it->second.empty()) held_.erase(it);
        co_return;
      }
    }
    // A connection that ended under the push: the client's newer one, if any, is tried next.
    if (auto pushed = co_await push_via(*connection, frame_bytes(*next)); !pushed) {
      if (++failures < 3) continue;
      std::lock_guard lock(state_lock);
      handing_over_.erase(id);
      co_return;
    }
    failures = 0;
    std::lock_guard lock(state_lock);
    held_[id].pop_front();
  }
}

}  // namespace fakes
