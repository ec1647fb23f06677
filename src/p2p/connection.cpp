/*
 * Gives applications stream and connection handles over a QUIC connection whose work is done on
 * its own strand. Calls that wait go through strand_retry, which is given a first attempt, a
 * retry, a notifier to wait on and a result for cancellation; the others are dispatched as
 * closures. A Connection and the streams made from it share one ConnOwner, and the connection is
 * closed when the last holder lets go, not when the Connection does. Closures capture the QuicConn
 * and not the ConnOwner, so a pending call does not put that close off.
 */
#include "p2p/connection.hpp"

#include <boost/asio/dispatch.hpp>

#include <ngtcp2/ngtcp2.h>

#include "base/background.hpp"
#include "p2p/internal/conn_owner.hpp"
#include "p2p/internal/strand_call.hpp"

namespace p2p {

namespace asio = boost::asio;

namespace internal {

// The executor is fetched first because the capture moves conn away; within one call the two could
// happen in either order. The close is deferred rather than run in the destructor, and the closure
// keeps the connection alive until then.
ConnOwner::~ConnOwner() {
  const auto executor = conn->executor();
  base::defer_job(executor, "connection close", [c = std::move(conn)] { c->close(0, ""); });
}

}  // namespace internal

namespace connection_detail {

base::Error closed_stream_error() { return base::Error("closed stream"); }

// The functions that return these are not coroutines themselves, so they need an awaitable that
// already carries the failure. The caller sees the error on awaiting, not at the call.
asio::awaitable<base::Status> closed_stream_status() { co_return base::fail(closed_stream_error()); }

asio::awaitable<base::Result<base::Bytes>> closed_stream_bytes() {
  co_return base::fail(closed_stream_error());
}

asio::awaitable<base::Result<PrefixedMessage>> closed_stream_message() {
  co_return base::fail(closed_stream_error());
}

// Releases run after the current handler, on the same thread: a handle going away
// never runs connection code in the middle of other connection code. Let go of by code
// that arriving packets woke on the connection's strand, a release runs once that code
// is done, in the same turn of the strand.
void release_later(const std::shared_ptr<internal::QuicConn>& conn, std::int64_t id, bool send_half) {
  // send_half tells which handle went away: true from SendStream, false from RecvStream. The two
  // halves of a two-way stream share an id and are released separately.
  internal::WakeBatch::Release release{conn, id, send_half};
  // A batch on this thread may belong to another connection. Its strand must match, or the release
  // would run outside the strand of the connection it touches.
  if (internal::WakeBatch* batch = internal::WakeBatch::current();
      batch != nullptr && batch->strand() == conn->executor()) {
    batch->add_release(std::move(release));
    return;
  }
  base::defer_job(conn->executor(), "stream release", [release = std::move(release)] { release.run(); });
}

// Calls made by the application run at once when the strand is free.
template <class F>
void on_strand(const std::shared_ptr<internal::QuicConn>& conn, F fn) {
  // fn may have run by the time this returns or may run later, so callers can rely on neither.
  // What fn returns is not passed back.
  asio::dispatch(conn->executor(), std::move(fn));
}

template <class T>
auto cancelled_with() {
  // Returns a function, so the error is built only if a call is in fact cancelled. T has to be
  // constructible from std::unexpected, which is why the testing calls, with their plain results,
  // pass their own.
  return [] { return T(std::unexpected(internal::QuicConn::cancelled_error())); };
}

asio::awaitable<base::Result<std::int64_t>> open_stream(std::shared_ptr<internal::QuicConn> conn, bool bidi) {
  // One closure serves as first attempt and as retry, since there is no progress to carry over.
  // The wait is on the notifier of the whole connection, as there is no stream id yet to wait on.
  auto attempt = [conn, bidi] { return conn->try_open_stream(bidi); };
  return internal::strand_retry<base::Result<std::int64_t>>(
      conn->executor(), attempt, attempt, [conn]() -> internal::Notifier* { return &conn->conn_changed(); },
      cancelled_with<base::Result<std::int64_t>>(), conn->app_activity(), true);
}

asio::awaitable<base::Result<std::int64_t>> accept_stream(std::shared_ptr<internal::QuicConn> conn,
                                                          bool bidi) {
  auto attempt = [conn, bidi] { return conn->try_accept_stream(bidi); };
  return internal::strand_retry<base::Result<std::int64_t>>(
      conn->executor(), attempt, attempt, [conn]() -> internal::Notifier* { return &conn->conn_changed(); },
      cancelled_with<base::Result<std::int64_t>>(), conn->app_activity(), true);
}

// Waits until the unsent bytes of a write have gone down far enough.
auto write_retry(const std::shared_ptr<internal::QuicConn>& conn, std::int64_t id) {
  // Only the first attempt carries the bytes. The retry asks whether that write is done and hands
  // over nothing, so a wake-up cannot queue the data twice.
  return [conn, id] { return conn->try_write_done(id); };
}
auto write_wait(const std::shared_ptr<internal::QuicConn>& conn, std::int64_t id) {
  return [conn, id]() -> internal::Notifier* { return &conn->stream_changed(id); };
}

}  // namespace connection_detail

// ---- SendStream -----------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<internal::ConnOwner> owner, std::int64_t id)
    : owner_(std::move(owner)), id_(id) {}

// The move leaves other without an owner_, which is how every method recognises a closed handle;
// the id it keeps is not used again.
SendStream::SendStream(SendStream&& other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_), ended_(other.ended_) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  // Without this test, assigning a handle to itself would release its stream. For any other
  // handle, the stream held until now has to be released before its owner and id are overwritten.
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
    ended_ = other.ended_;
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!owner_) return;
  // Handed over while owner_ still leads to the connection. The reset after it may drop the last
  // owner, which starts the close of the connection, and makes a second release do nothing.
  connection_detail::release_later(owner_->conn, id_, true);
  owner_.reset();
}

// This is not a coroutine: its body runs at the call, so the copy of a large write is made before
// anything is awaited. In the small branch the closure holds just the view, so the caller's buffer
// must stay valid until the awaited call has returned.
asio::awaitable<base::Status> SendStream::write_all(base::ByteView data) {
  if (!owner_ || ended_) return connection_detail::closed_stream_status();
  auto conn = owner_->conn;
  // The bytes go into the connection's reusable buffers before the caller can resume:
  // the caller's buffer is not referred to once the call returns, cancelled or not. A
  // large write is copied here, on the caller's thread, so that the strand goes on
  // sending meanwhile; a small one on the strand.
  using connection_detail::write_retry;
  using connection_detail::write_wait;
  if (data.size() >= internal::ChunkPool::kChunkSize / 2) {
    // The closure gives its chunks away when it runs, so it is good for one attempt; the retry is
    // a separate closure.
    return internal::strand_retry<base::Status>(
        conn->executor(),
        [conn, id = id_, chunks = conn->chunks().fill(data)]() mutable {
          return conn->start_write_chunks(id, std::move(chunks));
        },
        write_retry(conn, id_), write_wait(conn, id_), connection_detail::cancelled_with<base::Status>(),
        conn->app_activity(), false);
  }
  return internal::strand_retry<base::Status>(
      conn->executor(), [conn, id = id_, data] { return conn->start_write(id, data); },
      write_retry(conn, id_), write_wait(conn, id_), connection_detail::cancelled_with<base::Status>(),
      conn->app_activity(), false);
}

asio::awaitable<base::Status> SendStream::write_all(base::Bytes&& data) {
  // Returns before the move, so on a closed stream the caller's vector keeps its contents.
  if (!owner_ || ended_) return connection_detail::closed_stream_status();
  auto conn = owner_->conn;
  // The buffer moves into the call at once: nothing refers to the caller's vector, which
  // is left empty, even when the caller never waits for the call.
  return internal::strand_retry<base::Status>(
      conn->executor(),
      [conn, id = id_, owned = std::move(data)]() mutable {
        return conn->start_write_owned(id, std::move(owned));
      },
      connection_detail::write_retry(conn, id_), connection_detail::write_wait(conn, id_),
      connection_detail::cancelled_with<base::Status>(), conn->app_activity(), false);
}

// Success means that the end of the stream was handed to the strand, not that the peer has seen
// it. From here on writes and a second finish fail, and reset does nothing. ended_ has no lock, so
// one handle must not be used from two threads at once. owner_ stays set, so the destructor still
// releases the stream.
base::Status SendStream::finish() {
  if (!owner_ || ended_) return base::fail(connection_detail::closed_stream_error());
  ended_ = true;
  connection_detail::on_strand(owner_->conn, [c = owner_->conn, id = id_] { c->finish(id); });
  return {};
}

void SendStream::reset(std::uint64_t code) {
  if (!owner_ || ended_) return;
  ended_ = true;
  connection_detail::on_strand(owner_->conn,
                               [c = owner_->conn, id = id_, code] { c->reset_stream(id, code); });
}

// ---- RecvStream -----------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<internal::ConnOwner> owner, std::int64_t id)
    : owner_(std::move(owner)), id_(id) {}

RecvStream::RecvStream(RecvStream&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}

// Releases the stream held so far before taking the other's, as SendStream does.
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    id_ = other.id_;
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!owner_) return;
  connection_detail::release_later(owner_->conn, id_, false);
  owner_.reset();
}

asio::awaitable<base::Result<base::Bytes>> RecvStream::read_exact(std::size_t n) {
  if (!owner_) return connection_detail::closed_stream_bytes();
  auto conn = owner_->conn;
  // Progress is kept in shared state because the first attempt, the retry and the wait all work on
  // the same partial read, and may run after this function has returned. Room for all n bytes is
  // reserved at the call, before any have arrived.
  auto state = std::make_shared<internal::QuicConn::ReadState>();
  state->want = n;
  state->out.reserve(n);
  return internal::strand_retry<base::Result<base::Bytes>>(
      conn->executor(), [conn, state, id = id_] { return conn->try_read_exact(id, *state); },
      [conn, state, id = id_] { return conn->retry_read_exact(id, *state); },
      [conn, state, id = id_]() -> internal::Notifier* { return &conn->wait_read(id, *state); },
      connection_detail::cancelled_with<base::Result<base::Bytes>>(), conn->app_activity(), true);
}

asio::awaitable<base::Result<PrefixedMessage>> RecvStream::read_prefixed(std::size_t limit) {
  if (!owner_) return connection_detail::closed_stream_message();
  auto conn = owner_->conn;
  auto state = std::make_shared<internal::QuicConn::PrefixedState>();
  // The read starts out wanting four bytes. The attempts get the whole state, with the limit,
  // while wait_read gets the inner read state, the same type that read_exact uses.
  state->read.want = 4;
  state->limit = limit;
  return internal::strand_retry<base::Result<PrefixedMessage>>(
      conn->executor(), [conn, state, id = id_] { return conn->try_read_prefixed(id, *state); },
      [conn, state, id = id_] { return conn->retry_read_prefixed(id, *state); },
      [conn, state, id = id_]() -> internal::Notifier* { return &conn->wait_read(id, state->read); },
      connection_detail::cancelled_with<base::Result<PrefixedMessage>>(), conn->app_activity(), true);
}

// Leaves no mark on the handle, unlike SendStream::reset: later reads and further stops still
// reach the connection.
void RecvStream::stop(std::uint64_t code) {
  if (!owner_) return;
  connection_detail::on_strand(owner_->conn,
                               [c = owner_->conn, id = id_, code] { c->stop_stream(id, code); });
}

// ---- Connection -----------------------------------------------------------------

Connection::Connection(std::shared_ptr<internal::ConnOwner> owner) : owner_(std::move(owner)) {}

// The reference points into the connection, so it must not be used after the last handle is gone.
// Like the other plain getters here, this runs on the caller's thread and not on the strand.
// Connection's methods need owner_ to be set; they do not test it as the stream handles do.
const NodeId& Connection::remote_node_id() const { return owner_->conn->peer_id(); }

SocketAddr Connection::remote_address() const { return owner_->conn->remote().to_socket_addr(); }

ConnectionPath Connection::path() const { return owner_->conn->path_info(); }

const std::string& Connection::alpn() const { return owner_->conn->alpn(); }

// A member coroutine that reads owner_ again after the wait, so the Connection must stay alive
// until it finishes; the same holds for open_uni and both accepts. Each half gets its own share of
// the owner, so either one keeps the connection open.
asio::awaitable<base::Result<BiStream>> Connection::open_bi() {
  auto conn = owner_->conn;
  auto id = co_await connection_detail::open_stream(conn, true);
  if (!id) co_return std::unexpected(id.error());
  co_return BiStream{SendStream(owner_, *id), RecvStream(owner_, *id)};
}

asio::awaitable<base::Result<SendStream>> Connection::open_uni() {
  auto conn = owner_->conn;
  auto id = co_await connection_detail::open_stream(conn, false);
  if (!id) co_return std::unexpected(id.error());
  co_return SendStream(owner_, *id);
}

asio::awaitable<base::Result<BiStream>> Connection::accept_bi() {
  auto conn = owner_->conn;
  auto id = co_await connection_detail::accept_stream(conn, true);
  if (!id) co_return std::unexpected(id.error());
  co_return BiStream{SendStream(owner_, *id), RecvStream(owner_, *id)};
}

// A one-way stream opened by the peer carries data only towards this side, so there is just a
// receiving handle to return.
asio::awaitable<base::Result<RecvStream>> Connection::accept_uni() {
  auto conn = owner_->conn;
  auto id = co_await connection_detail::accept_stream(conn, false);
  if (!id) co_return std::unexpected(id.error());
  co_return RecvStream(owner_, *id);
}

// The reason is copied into a string because the closure may run after the caller's text is gone.
// The call does not wait; closed() does.
void Connection::close(std::uint64_t code, std::string_view reason) {
  connection_detail::on_strand(owner_->conn,
                               [c = owner_->conn, code, r = std::string(reason)] { c->close(code, r); });
}

// Holds the connection object but not its owner, so waiting here does not keep the connection
// open.
asio::awaitable<base::Result<CloseReason>> Connection::closed() {
  auto conn = owner_->conn;
  auto attempt = [conn] { return conn->try_closed(); };
  return internal::strand_retry<base::Result<CloseReason>>(
      conn->executor(), attempt, attempt, [conn]() -> internal::Notifier* { return &conn->conn_changed(); },
      connection_detail::cancelled_with<base::Result<CloseReason>>(), nullptr, false);
}

std::optional<CloseReason> Connection::close_reason() const { return owner_->conn->close_reason(); }

asio::awaitable<Connection::FlowSample> Connection::testing_flow() {
  auto conn = owner_->conn;
  auto sample = [conn]() -> std::optional<FlowSample> {
    FlowSample out;
    // Without a native connection the sample keeps its default values. Running on the strand keeps
    // these reads apart from the connection's own work there.
    if (ngtcp2_conn* native = conn->native()) {
      ngtcp2_conn_stat stat;
      ngtcp2_conn_get_conn_stat(native, &stat);
      // The values are matched to FlowSample's fields by position, so the order matters. ngtcp2
      // counts durations in nanoseconds: a smoothed_rtt of 25000000 is stored as 25000
      // microseconds.
      out = {stat.bytes_in_flight,
             stat.cwnd,
             ngtcp2_conn_get_max_data_left(native),
             stat.smoothed_rtt / 1000,
             conn->held_send_bytes(),
             stat.pto_count};
    }
    return out;
  };
  return internal::strand_retry<FlowSample>(
      conn->executor(), sample, sample, [conn]() -> internal::Notifier* { return &conn->conn_changed(); },
      [] { return FlowSample{}; }, nullptr, false);
}

// Cancellation also gives false, so false alone does not show that the update was refused.
asio::awaitable<bool> Connection::testing_update_keys() {
  auto conn = owner_->conn;
  auto update = [conn]() -> std::optional<bool> { return conn->testing_update_keys(); };
  return internal::strand_retry<bool>(
      conn->executor(), update, update, [conn]() -> internal::Notifier* { return &conn->conn_changed(); },
      [] { return false; }, nullptr, false);
}

asio::awaitable<bool> Connection::testing_update_keys_within_flushes(std::uint32_t times) {
  auto conn = owner_->conn;
  // Arms the updates first and asks for a flush second, so that the flush finds them armed. True
  // means armed, not done; testing_keys_updated_within_flushes gives the count.
  auto arm = [conn, times]() -> std::optional<bool> {
    conn->testing_update_keys_within_flushes(times);
    conn->request_flush();
    return true;
  };
  return internal::strand_retry<bool>(
      conn->executor(), arm, arm, [conn]() -> internal::Notifier* { return &conn->conn_changed(); },
      [] { return false; }, nullptr, false);
}

std::uint32_t Connection::testing_keys_updated_within_flushes() const {
  return owner_->conn->testing_keys_updated_within_flushes();
}

std::uint32_t Connection::testing_key_sets_made() const { return owner_->conn->testing_key_sets_made(); }

}  // namespace p2p
