// The application's operations on the streams of a QUIC connection: open and accept, writes with
// their low-water mark, finish, reset and stop, reads with the flow-control credit they give back.
// Each runs on the endpoint's strand and answers at once, or nothing when it must wait.
#include <algorithm>
#include <cstring>
#include <optional>

#include "p2p/internal/endpoint_core.hpp"
#include "p2p/internal/quic_conn.hpp"

namespace p2p::internal {

namespace quic_stream_ops_detail {

base::Error cancelled_error() { return base::Error(base::ErrorKind::Cancelled, "operation cancelled"); }

base::Error closed_stream_error() { return base::Error("closed stream"); }

// Read bytes whose credit goes out at once: a quarter of the smaller window, well before
// the peer can run out of either.
std::uint64_t credit_worth_a_packet(const TransportSettings& t) {
  return std::min(t.stream_receive_window, t.connection_receive_window) / 4;
}

}  // namespace quic_stream_ops_detail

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
    return base::fail(quic_stream_ops_detail::closed_stream_error());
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
    return base::fail(quic_stream_ops_detail::closed_stream_error());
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
  if (s == nullptr || s->tx_reset) return base::fail(quic_stream_ops_detail::closed_stream_error());
  if (s->stopped) return base::fail("sending stopped by peer (code " + std::to_string(*s->stopped) + ")");
  if (phase_ != Phase::Established) return base::fail(closed_error());
  if (s->unsent() <= kSendLowWater) return base::Status{};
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
  if (credit_since_flush_ >= quic_stream_ops_detail::credit_worth_a_packet(endpoint_->config().transport))
    flush_for_application_ = true;
}

std::optional<base::Result<base::Bytes>> QuicConn::try_read_exact(std::int64_t id, ReadState& state) {
  StreamState* s = find(id);
  if (s == nullptr || s->rx_discard) return base::fail(quic_stream_ops_detail::closed_stream_error());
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

base::Error QuicConn::cancelled_error() { return quic_stream_ops_detail::cancelled_error(); }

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
