/*
 * Implements the public endpoint handle as a thin layer over a shared EndpointCore. Operations
 * that wait are run on the core's executor and their result is passed to the caller, while getters
 * and test switches reach the core directly. connect() and accept() wrap the connection they get
 * in a ConnOwner, which the Connection handles then share. Copies of an Endpoint share one Owner,
 * whose end closes the core.
 */
#include "p2p/endpoint.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/background.hpp"
#include "p2p/internal/conn_owner.hpp"
#include "p2p/internal/endpoint_core.hpp"
#include "p2p/internal/strand_call.hpp"

namespace p2p {

namespace asio = boost::asio;

// Shared by the copies of one Endpoint handle; the last one closes the endpoint.
struct Endpoint::Owner {
  explicit Owner(std::shared_ptr<internal::EndpointCore> c) : core(std::move(c)) {}
  ~Owner() {
    // Fetched first, because the capture below empties `core`. The job holds the core from then
    // on, so it outlives this Owner until close() has run.
    const auto executor = core->executor();
    base::defer_job(executor, "endpoint close", [c = std::move(core)] { c->close(); });
  }
  // A copy would close the endpoint when it went, while other handles still used it.
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  std::shared_ptr<internal::EndpointCore> core;
};

namespace endpoint_detail {

// Not a coroutine itself: it returns the awaitable of strand_retry, so the lambdas have to hold
// the core by value, as the parameter is gone once this returns.
asio::awaitable<base::Result<std::shared_ptr<internal::QuicConn>>> accept_conn(
    std::shared_ptr<internal::EndpointCore> core) {
  using Answer = base::Result<std::shared_ptr<internal::QuicConn>>;
  auto attempt = [core] { return core->try_accept(); };
  return internal::strand_retry<Answer>(
      core->executor(), attempt, attempt, [core]() -> internal::Notifier* { return &core->accept_changed(); },
      [] { return Answer(std::unexpected(internal::QuicConn::cancelled_error())); }, nullptr, false);
}

// `core` is a reference held across a suspension, so the caller must keep its pointer until the
// operation completes.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<internal::EndpointCore>& core, asio::awaitable<T> op) {
  co_return co_await base::await_on(core->executor(), std::move(op));
}

}  // namespace endpoint_detail

Endpoint::Endpoint(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}

asio::awaitable<base::Result<Endpoint>> Endpoint::bind(EndpointConfig config) {
  auto executor = co_await asio::this_coro::executor;
  // A failure comes back before an Owner exists, so there is nothing to close; the core is started
  // before the first handle to it is given out.
  auto core = internal::EndpointCore::open(executor, std::move(config));
  if (!core) co_return std::unexpected(core.error());
  (*core)->start();
  co_return Endpoint(std::make_shared<Owner>(std::move(*core)));
}

// The reference points into the core, so it must not be used after the endpoint is gone.
const NodeId& Endpoint::node_id() const { return owner_->core->node_id(); }

std::uint16_t Endpoint::port() const { return owner_->core->port(); }

const DiscoverySettings& Endpoint::discovery() const { return owner_->core->config().discovery; }

const TransportSettings& Endpoint::transport() const { return owner_->core->config().transport; }

asio::awaitable<base::Result<Connection>> Endpoint::connect(NodeAddress address, std::string alpn) {
  // The local copy keeps the core alive across the wait even if this handle is destroyed
  // meanwhile; the coroutine does not touch `this` again.
  auto core = owner_->core;
  auto conn = co_await endpoint_detail::on_strand(core, core->connect(std::move(address), std::move(alpn)));
  if (!conn) co_return std::unexpected(conn.error());
  co_return Connection(std::make_shared<internal::ConnOwner>(std::move(*conn)));
}

asio::awaitable<base::Result<Connection>> Endpoint::accept() {
  auto core = owner_->core;
  auto conn = co_await endpoint_detail::accept_conn(core);
  if (!conn) co_return std::unexpected(conn.error());
  co_return Connection(std::make_shared<internal::ConnOwner>(std::move(*conn)));
}

asio::awaitable<NodeAddress> Endpoint::node_address() {
  auto core = owner_->core;
  co_return co_await endpoint_detail::on_strand(core, core->own_address_op());
}

// The watch holds the core but not the Owner, so it does not keep the endpoint open: when the last
// handle goes, the endpoint closes although a watch remains.
AddressWatch Endpoint::watch_addresses() { return AddressWatch(owner_->core); }

asio::awaitable<void> Endpoint::network_change() {
  auto core = owner_->core;
  co_await base::await_on(core->executor(), core->rescan_addresses_op());
}

// The Owner still calls core->close() when the last handle goes, so the core has to accept a close
// after this one.
asio::awaitable<void> Endpoint::close() {
  auto core = owner_->core;
  co_await base::await_on(core->executor(), core->close_op());
}

bool Endpoint::is_closed() const { return owner_->core->closed(); }

asio::awaitable<std::size_t> Endpoint::connection_count() {
  auto core = owner_->core;
  co_return co_await endpoint_detail::on_strand(core, core->connection_count_op());
}

asio::awaitable<std::size_t> Endpoint::testing_relays_ready() {
  auto core = owner_->core;
  co_return co_await endpoint_detail::on_strand(core, core->relays_ready_op());
}

// Set directly from the calling thread, without a turn on the core's executor, so it needs no
// co_await.
void Endpoint::testing_drop_packets(bool drop) { owner_->core->testing_drop_packets_ = drop; }

void Endpoint::testing_block_direct(bool block) { owner_->core->testing_block_direct_ = block; }

Endpoint::RelayCounts Endpoint::testing_relay_counts() const {
  const auto& counters = owner_->core->relay_counters;
  // The counters are loaded one after another, so under traffic the values need not belong to the
  // same moment.
  return {counters.messages.load(), counters.key_checks.load(), counters.record_checks.load()};
}

Endpoint::RelayWriteQueue Endpoint::testing_relay_write_queue() const {
  const auto& counts = *owner_->core->relay_write_counts;
  return {counts.writes.load(), counts.waiting_messages.load(), counts.waiting_bytes.load(),
          counts.most_waiting.load()};
}

void Endpoint::testing_plain_io(bool plain) { owner_->core->testing_plain_io(plain); }

void Endpoint::testing_hand_over_from(std::size_t bytes) { owner_->core->testing_hand_over_from(bytes); }

asio::awaitable<void> Endpoint::testing_hold_received() {
  auto core = owner_->core;
  co_await base::await_on(core->executor(), core->testing_hold_received_op());
}

Endpoint::IoCounts Endpoint::testing_io_counts() const {
  const auto& counters = owner_->core->io_counters;
  return {counters.segmented_sends.load(), counters.message_sends.load(), counters.joined_reads.load(),
          owner_->core->handed_over_sends()};
}

AddressWatch::AddressWatch(std::shared_ptr<internal::EndpointCore> core) : core_(std::move(core)) {}

asio::awaitable<std::optional<NodeAddress>> AddressWatch::next() {
  // Passes the number of the last address seen. If the answer carries 3, the next call asks with
  // 3; an empty answer leaves seen_ as it was. Calls on one watch must not overlap, as they share
  // seen_, and the watch must outlive the wait.
  auto next = co_await endpoint_detail::on_strand(core_, core_->next_address(seen_));
  if (!next) co_return std::nullopt;
  seen_ = next->second;
  co_return std::move(next->first);
}

}  // namespace p2p
