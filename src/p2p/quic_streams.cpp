// The stream side of a QUIC connection: buffers, flow-control credit, the packet
// writer and the application's stream operations.
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "p2p/internal/endpoint_core.hpp"
#include "p2p/internal/packet_batch.hpp"
#include "p2p/internal/quic_conn.hpp"
#include "p2p/internal/strand_call.hpp"

namespace p2p::internal {

namespace quic_streams_detail {

// Packets written in one go before other work on the strand gets its turn.
constexpr std::size_t kMaxPacketsPerFlush = 64;
// A write returns once no more than this much of the stream is still waiting for the
// network; the rest goes out in the background.
constexpr std::uint64_t kSendLowWater = 1024 * 1024;
constexpr std::size_t kMaxVecs = 16;

ngtcp2_tstamp now_ts() {
  using namespace std::chrono;
  return static_cast<ngtcp2_tstamp>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

base::Error cancelled_error() { return base::Error(base::ErrorKind::Cancelled, "operation cancelled"); }

base::Error closed_stream_error() { return base::Error("closed stream"); }

bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }

// Read bytes whose credit goes out at once: a quarter of the smaller window, well before
// the peer can run out of either.
std::uint64_t credit_worth_a_packet(const TransportSettings& t) {
  return std::min(t.stream_receive_window, t.connection_receive_window) / 4;
}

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
  boost::asio::defer(endpoint_->io_executor(), [activity = app_activity_] { activity->when_idle(); });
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
    if (flush_key_updates_left_ > 0 && !batch_seals_.empty() &&
        ngtcp2_conn_initiate_key_update(conn_, ts) == 0) {
      --flush_key_updates_left_;
      ++flush_key_updates_;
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
    boost::asio::defer(executor_, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
  }
}

// ---- application operations -----------------------------------------------------

std::optional<base::Result<std::int64_t>> QuicConn::try_open_stream(bool bidi) {
  if (phase_ != Phase::Established) return base::fail(closed_error());
  std::int64_t id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == 0) {
    auto& s = streams_[id];
    s = std::make_unique<StreamState>(id, true, bidi);
    s->send_held = true;
    s->recv_held = bidi;
    return id;
  }
  // The peer allows no more streams for now; it grants more as it uses them up.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  return base::fail(std::string("could not open a stream: ") + ngtcp2_strerror(rv));
}

std::optional<base::Result<std::int64_t>> QuicConn::try_accept_stream(bool bidi) {
  // Streams that arrived before the connection ended are still handed out.
  auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
  while (!queue.empty()) {
    const std::int64_t id = queue.front();
    queue.pop_front();
    StreamState* s = find(id);
    if (s == nullptr) continue;
    s->queued = false;
    s->recv_held = true;
    s->send_held = s->bidi;
    return id;
  }
  if (phase_ != Phase::Established) return base::fail(closed_error());
  return std::nullopt;
}

std::optional<base::Status> QuicConn::start_write(std::int64_t id, base::ByteView data) {
  StreamState* s = find(id);
  if (s == nullptr || s->fin_requested || s->tx_reset)
    return base::fail(quic_streams_detail::closed_stream_error());
  if (!data.empty() && phase_ == Phase::Established && !s->stopped) {
    s->tx_end += data.size();
    // Appending within a buffer's capacity never moves the bytes ngtcp2 still refers to.
    while (!data.empty()) {
      if (s->tx_chunks.empty() || s->tx_chunks.back().size() == s->tx_chunks.back().capacity()) {
        // Small writes get a buffer of their own size: a stream with a few bytes
        // waiting does not hold a whole pooled buffer.
        if (data.size() >= ChunkPool::kChunkSize / 2) {
          s->tx_chunks.push_back(chunks_.take());
        } else {
          s->tx_chunks.emplace_back().reserve(data.size());
        }
      }
      auto& back = s->tx_chunks.back();
      const std::size_t take = std::min(data.size(), back.capacity() - back.size());
      back.insert(back.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
    }
    mark_ready(*s);
    request_flush();
  }
  return try_write_done(id);
}

std::optional<base::Status> QuicConn::start_write_chunks(std::int64_t id, std::vector<base::Bytes> chunks) {
  StreamState* s = find(id);
  if (s == nullptr || s->fin_requested || s->tx_reset) {
    for (auto& chunk : chunks) chunks_.give(std::move(chunk));
    return base::fail(quic_streams_detail::closed_stream_error());
  }
  if (phase_ == Phase::Established && !s->stopped) {
    for (auto& chunk : chunks) {
      s->tx_end += chunk.size();
      s->tx_chunks.push_back(std::move(chunk));
    }
    mark_ready(*s);
    request_flush();
  } else {
    for (auto& chunk : chunks) chunks_.give(std::move(chunk));
  }
  return try_write_done(id);
}

std::optional<base::Status> QuicConn::start_write_owned(std::int64_t id, base::Bytes data) {
  // A few bytes are cheaper to copy behind what waits than to keep in a buffer of their own.
  if (data.size() < ChunkPool::kChunkSize / 2) return start_write(id, data);
  std::vector<base::Bytes> chunks;
  chunks.push_back(std::move(data));
  return start_write_chunks(id, std::move(chunks));
}

std::optional<base::Status> QuicConn::try_write_done(std::int64_t id) {
  StreamState* s = find(id);
  if (s == nullptr || s->tx_reset) return base::fail(quic_streams_detail::closed_stream_error());
  if (s->stopped) return base::fail("sending stopped by peer (code " + std::to_string(*s->stopped) + ")");
  if (phase_ != Phase::Established) return base::fail(closed_error());
  if (s->unsent() <= quic_streams_detail::kSendLowWater) return base::Status{};
  s->tx_waiter = true;
  return std::nullopt;
}

void QuicConn::finish(std::int64_t id) {
  StreamState* s = find(id);
  if (s == nullptr || s->fin_requested || s->tx_reset || phase_ != Phase::Established) return;
  s->fin_requested = true;
  mark_ready(*s);
  request_flush();
}

void QuicConn::reset_stream(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (s == nullptr || s->tx_reset || s->fin_sent) return;
  s->tx_reset = true;
  if (phase_ == Phase::Established && !s->transport_closed) {
    ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  }
  // Nothing more of the stream goes out. The bytes already handed to ngtcp2 stay: it
  // refers to them until they are acknowledged or it closes the stream, and may still
  // send them again after the reset (a packet declared lost is rebuilt from them). They
  // go in on_stream_acked and on_stream_close, or now if the connection sends no more.
  s->tx_written = s->tx_end;
  if (s->transport_closed || (phase_ != Phase::Handshaking && phase_ != Phase::Established))
    drop_send_buffers(*s);
  s->changed.notify_all();
  request_flush();
}

void QuicConn::stop_stream(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (s == nullptr || s->rx_discard) return;
  s->rx_discard = true;
  if (phase_ != Phase::Established) return;
  bool to_send = false;
  if (!s->rx_fin && !s->rx_reset && !s->transport_closed) {
    ngtcp2_conn_shutdown_stream_read(conn_, id, code);
    to_send = true;
  }
  // Bytes that will never be read give their connection credit back.
  if (s->rx_buffered > 0) {
    ngtcp2_conn_extend_max_offset(conn_, s->rx_buffered);
    to_send = true;
  }
  for (auto& chunk : s->rx_chunks) chunks_.give(std::move(chunk));
  s->rx_chunks.clear();
  s->rx_front_used = 0;
  s->rx_buffered = 0;
  s->changed.notify_all();
  // A stream read to its end says nothing more to the peer.
  if (to_send) request_flush();
}

void QuicConn::consume(StreamState& s, base::Bytes& out, std::size_t n) {
  std::size_t left = n;
  while (left > 0) {
    auto& front = s.rx_chunks.front();
    const std::size_t take = std::min(left, front.size() - s.rx_front_used);
    const auto* begin = front.data() + s.rx_front_used;
    out.insert(out.end(), begin, begin + take);
    left -= take;
    s.rx_front_used += take;
    if (s.rx_front_used == front.size()) {
      chunks_.give(std::move(front));
      s.rx_chunks.pop_front();
      s.rx_front_used = 0;
    }
  }
  s.rx_buffered -= n;
  grant_credit(s, n);
}

void QuicConn::grant_credit(StreamState& s, std::size_t n) {
  credit_since_flush_ += n;
  if (phase_ == Phase::Established) {
    // What was read may be sent again.
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
  // The new credit is worth a packet of its own only once much has been read (ngtcp2
  // announces credit in large steps, not per read); until then it waits for the next
  // packet that leaves anyway, or for the acknowledgement's deadline.
  if (credit_since_flush_ >= quic_streams_detail::credit_worth_a_packet(endpoint_->config().transport))
    flush_for_application_ = true;
}

std::optional<base::Result<base::Bytes>> QuicConn::try_read_exact(std::int64_t id, ReadState& state) {
  StreamState* s = find(id);
  if (s == nullptr || s->rx_discard) return base::fail(quic_streams_detail::closed_stream_error());
  const std::size_t n = state.want;
  const std::size_t take = std::min(n - state.out.size(), s->rx_buffered);
  if (take > 0) {
    consume(*s, state.out, take);
    request_flush(FlushCause::Arrival);
  }
  if (state.out.size() == n) return std::move(state.out);
  if (s->rx_reset) return base::fail("stream reset by peer (code " + std::to_string(*s->rx_reset) + ")");
  if (s->rx_fin) {
    return base::fail("stream finished early: " + std::to_string(state.out.size()) + " of " +
                      std::to_string(n) + " bytes arrived");
  }
  if (phase_ != Phase::Established) return base::fail(closed_error());
  // Wake again for a quarter of the stream's window (or the rest, if less): reading
  // that much at a time still grants the peer credit long before it runs out.
  s->rx_wanted = std::min(n - state.out.size(),
                          static_cast<std::size_t>(endpoint_->config().transport.stream_receive_window / 4));
  return std::nullopt;
}

Notifier& QuicConn::wait_read(std::int64_t id, ReadState& state) {
  StreamState* s = find(id);
  // Its credit goes back as the bytes arrive, so it is woken only once it has them
  // all (or the stream or the connection ends).
  s->rx_into = &state.out;
  s->rx_into_want = state.want;
  s->rx_wanted = state.want - state.out.size();
  return s->changed;
}

std::optional<base::Result<base::Bytes>> QuicConn::retry_read_exact(std::int64_t id, ReadState& state) {
  // Whatever woke the read, its buffer takes nothing more until it waits again.
  if (StreamState* s = find(id)) s->rx_into = nullptr;
  return try_read_exact(id, state);
}

std::optional<base::Result<PrefixedMessage>> QuicConn::try_read_prefixed(std::int64_t id,
                                                                         PrefixedState& state) {
  if (!state.head_done) {
    auto head = try_read_exact(id, state.read);
    if (!head) return std::nullopt;
    if (!*head) return base::fail(std::move(head->error()));
    const base::Bytes& h = **head;
    state.length = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
                   std::uint32_t{h[3]};
    state.head_done = true;
    if (state.length > state.limit) return PrefixedMessage{state.length, true, {}};
    state.read.out = base::Bytes();
    state.read.out.reserve(state.length);
    state.read.want = state.length;
  }
  auto body = try_read_exact(id, state.read);
  if (!body) return std::nullopt;
  if (!*body) return base::fail(std::move(body->error()));
  return PrefixedMessage{state.length, false, std::move(**body)};
}

std::optional<base::Result<PrefixedMessage>> QuicConn::retry_read_prefixed(std::int64_t id,
                                                                           PrefixedState& state) {
  if (StreamState* s = find(id)) s->rx_into = nullptr;
  return try_read_prefixed(id, state);
}

base::Error QuicConn::cancelled_error() { return quic_streams_detail::cancelled_error(); }

void QuicConn::release_send(std::int64_t id) {
  StreamState* s = find(id);
  if (s == nullptr) return;
  // A stream let go of before its end is reset, never left looking finished.
  if (!s->fin_requested) reset_stream(id, 0);
  if ((s = find(id)) == nullptr) return;
  s->send_held = false;
  maybe_erase(id);  // may grant the peer another stream, which flushes
}

void QuicConn::release_recv(std::int64_t id) {
  StreamState* s = find(id);
  if (s == nullptr) return;
  stop_stream(id, 0);
  if ((s = find(id)) == nullptr) return;
  s->recv_held = false;
  maybe_erase(id);  // may grant the peer another stream, which flushes
}

}  // namespace p2p::internal
