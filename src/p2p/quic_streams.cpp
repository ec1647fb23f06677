// The stream side of a QUIC connection: its buffers, the callbacks ngtcp2 makes about streams,
// and the packet writer. The application's operations on streams are in quic_stream_ops.cpp.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/background.hpp"
#include "p2p/internal/endpoint_core.hpp"
#include "p2p/internal/packet_batch.hpp"
#include "p2p/internal/quic_conn.hpp"
#include "p2p/internal/strand_call.hpp"

namespace p2p::internal {

namespace quic_streams_detail {

// Packets written in one go before other work on the strand gets its turn.
constexpr std::size_t kMaxPacketsPerFlush = 64;
constexpr std::size_t kMaxVecs = 16;

ngtcp2_tstamp now_ts() {
  using namespace std::chrono;
  return static_cast<ngtcp2_tstamp>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }

// The unsent bytes of `s` as ngtcp2 vectors, from the write offset on, up to `limit`
// bytes or a little more (no packet takes more); `covered` is how many bytes they hold.
std::size_t gather(const StreamState& s, std::array<ngtcp2_vec, kMaxVecs>& vecs, std::uint64_t limit,
                   std::uint64_t& covered) {
  std::uint64_t skip = s.tx_written - s.tx_base;
  std::size_t n = 0;
  covered = 0;
  for (const auto& chunk : s.tx_chunks) {
    if (skip >= chunk.size()) {
      skip -= chunk.size();
      continue;
    }
    vecs[n].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
    vecs[n].len = chunk.size() - skip;
    covered += vecs[n].len;
    skip = 0;
    if (++n == kMaxVecs || covered >= limit) break;
  }
  return n;
}

RawAddr raw_of(const ngtcp2_addr& a) {
  RawAddr out;
  out.len = std::min<socklen_t>(a.addrlen, sizeof(out.storage));
  std::memcpy(&out.storage, a.addr, out.len);
  return out;
}

}  // namespace quic_streams_detail

StreamState* QuicConn::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

StreamState& QuicConn::remote_stream(std::int64_t id) {
  if (auto* s = find(id)) return *s;
  const bool bidi = quic_streams_detail::is_bidi(id);
  auto& s = streams_[id];
  s = std::make_unique<StreamState>(id, false, bidi);
  s->queued = true;
  (bidi ? incoming_bidi_ : incoming_uni_).push_back(id);
  auto& credit = bidi ? bidi_credit_ : uni_credit_;
  ++credit.opened;
  grant_streams(bidi);
  conn_changed_.notify_all();
  return *s;
}

void QuicConn::grant_streams(bool bidi) {
  // Credit for used-up streams is granted in batches, each MAX_STREAMS frame would
  // otherwise cost a packet; the peer always keeps at least half its allowance.
  auto& credit = bidi ? bidi_credit_ : uni_credit_;
  const std::uint64_t limit = bidi ? endpoint_->config().transport.max_concurrent_bidi_streams
                                   : endpoint_->config().transport.max_concurrent_uni_streams;
  if (credit.pending == 0 || phase_ != Phase::Established) return;
  if (credit.granted() - credit.opened >= (limit + 1) / 2) return;
  if (bidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, credit.pending);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, credit.pending);
  }
  credit.extended += credit.pending;
  credit.pending = 0;
  request_flush();
}

void QuicConn::maybe_erase(std::int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const StreamState& s = *it->second;
  // ngtcp2 0.12 never reports a stream the peer opened for sending only as closed:
  // such a stream is done once its end (or reset) has arrived, or once we stopped
  // reading it (ngtcp2 passes on none of its bytes or its end after that).
  const bool remote_uni_done = !s.local && !s.bidi && (s.rx_fin || s.rx_reset || s.rx_discard);
  if (!(s.transport_closed || remote_uni_done) || s.send_held || s.recv_held || s.queued) return;
  // The peer's stream has been used up: it may open another one.
  const bool remote = !s.local;
  const bool bidi = s.bidi;
  streams_.erase(it);
  if (remote) {
    ++(bidi ? bidi_credit_ : uni_credit_).pending;
    grant_streams(bidi);
  }
}

void QuicConn::drop_send_buffers(StreamState& s) {
  for (auto& chunk : s.tx_chunks) chunks_.give(std::move(chunk));
  s.tx_chunks.clear();
  s.tx_base = s.tx_written = s.tx_end;
}

std::uint64_t QuicConn::held_send_bytes() const {
  std::uint64_t held = 0;
  for (const auto& [id, s] : streams_) {
    for (const auto& chunk : s->tx_chunks) held += chunk.size();
  }
  return held;
}

void QuicConn::mark_ready(StreamState& s) {
  if (s.in_ready || s.blocked) return;
  s.in_ready = true;
  ready_.push_back(s.id);
}

// ---- callbacks ------------------------------------------------------------------

int QuicConn::on_stream_open(std::int64_t id) {
  remote_stream(id);
  return 0;
}

int QuicConn::on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data,
                             std::size_t len) {
  StreamState* s = find(id);
  if (s == nullptr && !ngtcp2_conn_is_local_stream(conn_, id)) s = &remote_stream(id);
  if (s == nullptr || s->rx_discard) {
    // Nobody will read these bytes: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  if (len > 0 && s->rx_into != nullptr && s->rx_chunks.empty()) {
    // A read waits for these bytes: they go into its buffer, with no stop in between.
    base::Bytes& out = *s->rx_into;
    const std::size_t take = std::min(len, s->rx_into_want - std::min(s->rx_into_want, out.size()));
    out.insert(out.end(), data, data + take);
    data += take;
    len -= take;
    grant_credit(*s, take);
    if (out.size() >= s->rx_into_want) s->rx_into = nullptr;
    s->rx_wanted -= std::min(s->rx_wanted, take);
  }
  if (len > 0) {
    if (s->rx_chunks.empty() || s->rx_chunks.back().size() + len > s->rx_chunks.back().capacity()) {
      if (len <= ChunkPool::kChunkSize) {
        s->rx_chunks.push_back(chunks_.take());
      } else {
        s->rx_chunks.emplace_back().reserve(len);
      }
    }
    auto& back = s->rx_chunks.back();
    back.insert(back.end(), data, data + len);
    s->rx_buffered += len;
  }
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (fin) s->rx_fin = true;
  // A large read is woken in a few large steps rather than for every packet.
  if (fin || s->rx_buffered >= s->rx_wanted) s->changed.notify_all();
  return 0;
}

int QuicConn::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  StreamState* s = find(id);
  if (s == nullptr) return 0;
  const std::uint64_t acked_to = offset + len;
  while (!s->tx_chunks.empty() && s->tx_base + s->tx_chunks.front().size() <= acked_to) {
    s->tx_base += s->tx_chunks.front().size();
    chunks_.give(std::move(s->tx_chunks.front()));
    s->tx_chunks.pop_front();
  }
  return 0;
}

int QuicConn::on_stream_close(std::int64_t id) {
  StreamState* s = find(id);
  if (s == nullptr) return 0;
  s->transport_closed = true;
  // ngtcp2 has let go of the stream and of every byte it was given for it.
  drop_send_buffers(*s);
  s->changed.notify_all();
  maybe_erase(id);
  return 0;
}

int QuicConn::on_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (s == nullptr) return 0;
  s->rx_reset = code;
  s->changed.notify_all();
  return 0;
}

int QuicConn::on_stream_stop_sending(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (s == nullptr) return 0;
  s->stopped = code;
  s->changed.notify_all();
  return 0;
}

// ---- packets out ----------------------------------------------------------------

void QuicConn::flush() {
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  auto self = shared_from_this();  // a fatal error below may remove this connection
  if (!blocked_.empty()) {
    // Streams held back by flow control go back in line once credit has arrived.
    const bool connection_credit = ngtcp2_conn_get_max_data_left(conn_) > 0;
    std::erase_if(blocked_, [&](std::int64_t id) {
      StreamState* s = find(id);
      if (s == nullptr || s->transport_closed || s->tx_reset) return true;
      if (!connection_credit || ngtcp2_conn_get_max_stream_data_left(conn_, id) == 0) return false;
      s->blocked = false;
      mark_ready(*s);
      return true;
    });
  }
  write_streams();
}

void QuicConn::request_flush(FlushCause cause) {
  if (cause == FlushCause::Application) flush_for_application_ = true;
  if (flush_requested_) return;
  flush_requested_ = true;
  if (WakeBatch* batch = WakeBatch::current()) {
    batch->add_flush(shared_from_this());
    return;
  }
  // After the current handler (often the application's own step, which may write
  // more), once no step of the application's runs any more.
  base::defer_job(endpoint_->io_executor(), "quic flush when idle",
                  [activity = app_activity_] { activity->when_idle(); });
}

void QuicConn::batched_flush() {
  if (flush_requested_) app_activity_->when_idle();
}

void QuicConn::run_requested_flush() {
  if (!flush_requested_) return;
  flush_requested_ = false;
  // A single packet arrived and the application has nothing to send: all that would
  // leave now is its acknowledgement, alone in a packet. It waits instead, to ride
  // with the answer that the application (or a task it started and that has not run
  // yet) is likely to write, or until its deadline comes (arm_timer). Several packets
  // are acknowledged at once, as they pace the peer's sending.
  if (!flush_for_application_ && ready_.empty() && received_since_flush_ <= 1 &&
      phase_ == Phase::Established) {
    arm_timer();
    return;
  }
  flush_for_application_ = false;
  flush();
}

void QuicConn::write_streams() {
  using namespace quic_streams_detail;
  const ngtcp2_tstamp ts = now_ts();
  // Packets are of the path's size, but ngtcp2 needs room for a larger one to probe
  // whether the path carries it (Path MTU Discovery).
  refresh_path();
  std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  std::size_t room = std::max(max_udp, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  if (const std::size_t loopback = loopback_room(); loopback != 0) max_udp = room = loopback;
  const std::size_t max_packets =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, kMaxPacketsPerFlush);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::array<ngtcp2_vec, kMaxVecs> vecs{};
  std::size_t packets = 0;
  bool more = false;
  PacketBatch batch(*endpoint_, tx_buffer_, room, &batch_seals_);
  // The short-header packets written below are sealed where their batch leaves.
  std::optional<SealRecorder> sealing(std::in_place, *seal_tracker_, seal_keys_, packet_seals_);
  for (;;) {
    StreamState* s = nullptr;
    while (!ready_.empty()) {
      s = find(ready_.front());
      if (s && !s->transport_closed && !s->tx_reset &&
          (s->unsent() > 0 || (s->fin_requested && !s->fin_sent)))
        break;
      if (s) s->in_ready = false;
      ready_.pop_front();
      s = nullptr;
    }
    std::int64_t sid = -1;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      // A lone stream has nothing to share its packet with: the packet is finished with its
      // bytes in one call, not in a second one that only closes it (a small answer then costs
      // one call of the QUIC library, not two).
      if (ready_.size() == 1) flags = 0;
      std::uint64_t covered = 0;
      nvec = gather(*s, vecs, room, covered);
      // The FIN goes with the last bytes, never with a part of them.
      if (s->fin_requested && covered == s->unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize taken = -1;
    sealing->begin(batch.next());
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch.next(), room, &taken, flags, sid,
                                             vecs.data(), nvec, ts);
    if (s && taken >= 0) {
      s->tx_written += static_cast<std::uint64_t>(taken);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_written == s->tx_end) s->fin_sent = true;
      if (s->tx_waiter && s->unsent() <= kSendLowWater) {
        s->tx_waiter = false;
        s->changed.notify_all();
      }
      // Round robin: the stream goes to the back of the line.
      ready_.pop_front();
      if (s->unsent() > 0 || (s->fin_requested && !s->fin_sent)) {
        ready_.push_back(sid);
      } else {
        s->in_ready = false;
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        ready_.pop_front();
        s->in_ready = false;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
          blocked_.push_back(sid);
        }
        continue;
      }
      batch.send();
      sealing.reset();  // the close packet is sealed as it is written
      close_with_liberr(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    batch.add(raw_of(ps.path.remote), static_cast<std::size_t>(n), sealing->written());
    // Test support (testing_update_keys_within_flushes).
    if (testing_key_updates_left_ > 0 && !batch_seals_.empty() &&
        ngtcp2_conn_initiate_key_update(conn_, ts) == 0) {
      --testing_key_updates_left_;
      ++testing_key_updates_done_;
    }
    if (++packets >= max_packets) {
      more = true;
      break;
    }
  }
  batch.send();
  sealing.reset();
  received_before_flush_ = received_since_flush_;
  received_since_flush_ = 0;
  credit_since_flush_ = 0;
  flush_for_application_ = false;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
  if (more && !flush_posted_) {
    // Let other connections and tasks have the strand before writing on.
    flush_posted_ = true;
    base::defer_job(executor_, "quic flush", [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
  }
}

}  // namespace p2p::internal
