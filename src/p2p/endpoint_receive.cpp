// The receive side of an endpoint: datagrams read from the socket in batches and handed to their
// connections (a new one accepted when its first packet names an id we did not issue), and the idle
// verdicts that wait for what was already read to reach its connection. Runs on the endpoint's strand.
#include <poll.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "p2p/internal/endpoint_core.hpp"

namespace p2p::internal {

namespace endpoint_receive_detail {

// Short-header packets carry our connection ids, all of this length.
constexpr std::size_t kOwnCidLength = 16;
// Incoming connections that completed their handshake and wait for accept().
constexpr std::size_t kAcceptBacklog = 64;
// Receive calls in one go before the connections that got datagrams write their
// answers; each call takes up to DatagramBatch::kMessages buffers (each may hold several
// datagrams with GRO). A few: each call costs a turn of the runtime less, but in a
// long run of packets their sender hears of them later and needs more of them on
// their way at once.
constexpr int kReceiveCalls = 4;

}  // namespace endpoint_receive_detail

boost::asio::awaitable<void> EndpointCore::receive_loop([[maybe_unused]] std::shared_ptr<EndpointCore> self) {
  namespace asio = boost::asio;
  using namespace endpoint_receive_detail;
  DatagramBatch batch;
  receiving_ = &batch;
  std::vector<std::shared_ptr<QuicConn>> touched;
  while (!closed()) {
    boost::system::error_code ec;
    co_await socket_.async_receive_batch(batch, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed()) break;
    while (testing_hold_received_ && !closed()) co_await testing_hold_changed_.wait();
    if (closed()) break;  // what a test held goes with the endpoint
    {
      // Readers woken by what arrives run here once it is all handled, and what they
      // write goes out with the acknowledgements, in one turn of the strand.
      WakeBatch wake(executor_);
      take_batch(batch, touched);
      for (int i = 1; i < kReceiveCalls && batch.full() && !closed(); ++i) {
        if (batch.receive(socket_.native_handle()) < 0) break;
        take_batch(batch, touched);
      }
      batch.handed_on();
      // Answers go out once the application has taken in what arrived, so that they
      // share packets with what it writes in return.
      for (auto& conn : touched) conn->request_flush(QuicConn::FlushCause::Arrival);
      touched.clear();
    }
    judge_idle_again();
  }
  // Nothing is received any more: what waits to be judged is judged now.
  receiving_ = nullptr;
  judge_idle_again();
}

bool EndpointCore::datagrams_waiting() {
  if (receiving_ == nullptr) return false;
  // The socket first: a receive that empties it marks its batch before it reads.
  pollfd waiting{socket_.native_handle(), POLLIN, 0};
  if (::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0) return true;
  return receiving_->holds_unread();
}

void EndpointCore::judge_idle_after_receive(const std::shared_ptr<QuicConn>& conn) {
  const bool listed = std::ranges::any_of(idle_rechecks_, [&](const auto& w) { return w.lock() == conn; });
  if (!listed) idle_rechecks_.push_back(conn);
  testing_hold_changed_.notify_all();
}

void EndpointCore::judge_idle_again() {
  if (idle_rechecks_.empty()) return;
  const auto rechecks = std::exchange(idle_rechecks_, {});
  for (const auto& weak : rechecks) {
    if (auto conn = weak.lock()) conn->judge_idle();
  }
}

boost::asio::awaitable<void> EndpointCore::testing_hold_received_op() {
  const std::size_t conns = conns_.size();
  testing_hold_received_ = true;
  while (!closed() && idle_rechecks_.empty() && conns_.size() == conns) co_await testing_hold_changed_.wait();
  testing_hold_received_ = false;
  testing_hold_changed_.notify_all();
}

void EndpointCore::take_batch(const DatagramBatch& batch, std::vector<std::shared_ptr<QuicConn>>& touched) {
  const std::uint64_t now = QuicConn::clock_now();
  for (int i = 0; i < batch.count(); ++i) {
    if (testing_drop_packets_.load() || testing_block_direct_.load()) continue;
    // With GRO one buffer may hold several datagrams of one size (the last shorter).
    const std::size_t total = batch.size(i);
    const std::size_t segment = batch.segment(i);
    if (segment != 0 && segment < total) io_counters.joined_reads.fetch_add(1, std::memory_order_relaxed);
    for_each_datagram(batch.data(i), total, segment, [&](const std::uint8_t* data, std::size_t len) {
      on_datagram(batch.from(i), data, len, now, touched);
    });
  }
}

void EndpointCore::on_datagram(const RawAddr& from, const std::uint8_t* data, std::size_t len,
                               std::uint64_t now, std::vector<std::shared_ptr<QuicConn>>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, endpoint_receive_detail::kOwnCidLength) != 0) return;
  std::shared_ptr<QuicConn> conn;
  if (auto it = by_cid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
      it != by_cid_.end()) {
    conn = it->second;
  } else {
    // Only the first packet of a new connection may name an id we did not issue.
    if (closed() || (data[0] & 0x80) == 0) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (accept_queue_.size() >= endpoint_receive_detail::kAcceptBacklog) return;
    auto created = QuicConn::create_server(shared_from_this(), from, hd);
    if (!created) return;
    conn = std::move(*created);
    conns_.insert(conn);
  }
  conn->on_datagram(from, data, len, now);
  if (std::ranges::find(touched, conn) == touched.end()) touched.push_back(conn);
}

}  // namespace p2p::internal
