// One QUIC connection of an endpoint: the ngtcp2 and GnuTLS state, its streams and
// its timer. Everything here runs on the endpoint's strand. Private to the p2p library.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/devector.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/close_reason.hpp"
#include "p2p/connection.hpp"
#include "p2p/internal/chunk_pool.hpp"
#include "p2p/internal/notifier.hpp"
#include "p2p/internal/packet_seal.hpp"
#include "p2p/node_id.hpp"
#include "p2p/socket_addr.hpp"

namespace p2p::internal {

class AppActivity;
class EndpointCore;

// A socket address as the kernel and ngtcp2 take it.
struct RawAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  SocketAddr to_socket_addr() const;  // IPv4-mapped IPv6 addresses come out as IPv4
};

// A stream's chunks, in order. A stream that lives for one exchange of a few bytes, as most
// do, holds at most a chunk or two: the queue allocates nothing until its first chunk (a
// std::deque allocates its map and a block at construction, four allocations per stream).
using ChunkQueue = boost::container::devector<base::Bytes>;

// A write returns once no more than this much of the stream is still waiting for the
// network; the rest goes out in the background.
inline constexpr std::uint64_t kSendLowWater = 1024 * 1024;

struct StreamState {
  StreamState(std::int64_t stream_id, bool is_local, bool is_bidi)
      : id(stream_id), local(is_local), bidi(is_bidi) {}

  std::int64_t id;
  bool local;
  bool bidi;
  Notifier changed;

  // Receiving half: data in arrival order, not yet read by the application.
  ChunkQueue rx_chunks;
  std::size_t rx_front_used = 0;  // bytes of rx_chunks.front() already read
  std::size_t rx_buffered = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;  // the peer's code
  bool rx_discard = false;                // the application let go of this half
  std::size_t rx_wanted = 0;              // a waiting read is woken once this much is here
  // A waiting read's buffer, filled straight from arriving packets up to `rx_into_want`
  // bytes while nothing is buffered before them.
  base::Bytes* rx_into = nullptr;
  std::size_t rx_into_want = 0;

  // Sending half: bytes stay until the peer acknowledges them.
  ChunkQueue tx_chunks;
  std::uint64_t tx_base = 0;     // stream offset of the first byte of tx_chunks
  std::uint64_t tx_written = 0;  // offset up to which ngtcp2 has taken the bytes
  std::uint64_t tx_end = 0;      // offset after the last byte queued
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_reset = false;
  std::optional<std::uint64_t> stopped;  // the peer asked us to stop sending
  bool in_ready = false;
  bool blocked = false;
  bool tx_waiter = false;  // a write waits for the unsent bytes to go down

  // Who still needs the state.
  bool send_held = false;
  bool recv_held = false;
  bool queued = false;  // opened by the peer and not yet accepted
  bool transport_closed = false;

  std::uint64_t unsent() const { return tx_end - tx_written; }
};

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  enum class Phase { Handshaking, Established, Closing, Closed };

  static base::Result<std::shared_ptr<QuicConn>> create_client(std::shared_ptr<EndpointCore> endpoint,
                                                               const RawAddr& remote,
                                                               const NodeId& expected_peer, std::string alpn);
  static base::Result<std::shared_ptr<QuicConn>> create_server(std::shared_ptr<EndpointCore> endpoint,
                                                               const RawAddr& remote,
                                                               const ngtcp2_pkt_hd& hd);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // Driven by the endpoint.
  // `now`: when it arrived (the clock read once for a batch of datagrams).
  void on_datagram(const RawAddr& from, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp now);
  static ngtcp2_tstamp clock_now();
  void flush();
  // A flush once the application has run the continuations of its current calls, so
  // that a write, the next write and the end of the stream share packets. After a
  // single arriving packet (Arrival) nothing may need to go at once.
  enum class FlushCause { Application, Arrival };
  void request_flush(FlushCause cause = FlushCause::Application);
  // A flush requested while a wake batch was open: it runs once the application's steps
  // have ended.
  void batched_flush();
  const std::shared_ptr<AppActivity>& app_activity() const { return app_activity_; }
  // Ends the connection at once because its endpoint closes: a last close packet, no
  // closing period.
  void end_with_endpoint();
  // Serves the connection's timer again: for a connection that found its peer silent while
  // datagrams waited, once they have been handed on.
  void judge_idle() { on_timer(); }

  Phase phase() const { return phase_; }
  bool is_server() const { return server_; }
  const NodeId& peer_id() const { return peer_id_; }
  const RawAddr& remote() const { return remote_; }
  const std::string& alpn() const { return alpn_; }
  // Safe from any thread.
  std::optional<CloseReason> close_reason() const;
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Application operations, on the strand. The try_ forms answer at once when they
  // can and give nothing when the caller has to wait; the coroutines wait until they
  // can answer.
  void close(std::uint64_t code, std::string_view reason);
  std::optional<base::Result<std::int64_t>> try_open_stream(bool bidi);
  std::optional<base::Result<std::int64_t>> try_accept_stream(bool bidi);
  // Copies the bytes into the stream's buffers; nothing when the caller must wait for
  // them to leave (try_write_done once woken). `data` is not referred to after the call.
  std::optional<base::Status> start_write(std::int64_t id, base::ByteView data);
  // The same for bytes already copied into buffers of chunks() (a large write is copied
  // on the writer's own thread, not on the strand).
  std::optional<base::Status> start_write_chunks(std::int64_t id, std::vector<base::Bytes> chunks);
  ChunkPool& chunks() { return chunks_; }
  // The same for a buffer the stream takes over as it is: its bytes are sent from there.
  std::optional<base::Status> start_write_owned(std::int64_t id, base::Bytes data);
  // Nothing while more than the low-water mark of the stream's bytes waits to be sent.
  std::optional<base::Status> try_write_done(std::int64_t id);
  void finish(std::int64_t id);
  void reset_stream(std::int64_t id, std::uint64_t code);
  void stop_stream(std::int64_t id, std::uint64_t code);
  // The bytes a read_exact has gathered so far; `out` grows up to `want` bytes.
  struct ReadState {
    base::Bytes out;
    std::size_t want = 0;
  };
  std::optional<base::Result<base::Bytes>> try_read_exact(std::int64_t id, ReadState& state);
  // What waiting calls wait on, for strand_retry. The notifier of a stream exists when
  // its try_ form has just given nothing.
  Notifier& conn_changed() { return conn_changed_; }
  Notifier& stream_changed(std::int64_t id) { return find(id)->changed; }
  // A waiting read_exact: lets arriving bytes go straight into its buffer, and takes
  // that back before it looks again.
  Notifier& wait_read(std::int64_t id, ReadState& state);
  std::optional<base::Result<base::Bytes>> retry_read_exact(std::int64_t id, ReadState& state);
  // A read_prefixed: the head's read, then the body's in the same state.
  struct PrefixedState {
    ReadState read;
    std::size_t limit = 0;
    bool head_done = false;
    std::uint32_t length = 0;
  };
  std::optional<base::Result<PrefixedMessage>> try_read_prefixed(std::int64_t id, PrefixedState& state);
  std::optional<base::Result<PrefixedMessage>> retry_read_prefixed(std::int64_t id, PrefixedState& state);
  static base::Error cancelled_error();
  void release_send(std::int64_t id);
  void release_recv(std::int64_t id);
  std::optional<base::Result<CloseReason>> try_closed() const;

  // Paths of a dialled connection: the relay (when the node has one) and the node's
  // direct addresses. Set before the first packet leaves.
  void set_paths(std::optional<RawAddr> relay, std::vector<RawAddr> direct);
  // Once established: probes direct paths while on the relay and moves to the first that
  // answers; goes back to the relay when the direct path falls silent.
  void start_paths();
  // The current path; any thread.
  ConnectionPath path_info() const;

  // ngtcp2 and GnuTLS callbacks land here.
  int on_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result result);
  int on_verify_peer(gnutls_session_t session);
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data, std::size_t len);
  int on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_stream_stop_sending(std::int64_t id, std::uint64_t code);
  void on_streams_credit();
  ngtcp2_conn* native() const { return conn_; }
  // Test support: starts a key update; false when the QUIC library allows none now.
  bool testing_update_keys();
  // Test support: the next `times` key updates happen within flushes, each as soon as the
  // QUIC library allows one, between two packets of a batch that still waits to leave with
  // packets of the old key in it (where the library updates the keys by itself once a key
  // has sealed as many packets as it may).
  void testing_update_keys_within_flushes(std::uint32_t times) { testing_key_updates_left_ = times; }
  // Any thread.
  std::uint32_t testing_keys_updated_within_flushes() const { return testing_key_updates_done_.load(); }
  // Test support: the packet protection key sets the library has made for the next key phase:
  // one once the handshake is confirmed, then one more a little after each key update, whichever
  // side began it. Any thread.
  std::uint32_t testing_key_sets_made() const {
    return testing_key_sets_made_.load(std::memory_order_relaxed);
  }
  void note_key_set_made() { testing_key_sets_made_.fetch_add(1, std::memory_order_relaxed); }
  // Returns once no other thread seals packets with this connection's keys.
  void wait_for_seals() { seal_tracker_->wait_idle(); }
  // ngtcp2 lets go of a cipher state: true when seals took it (the last of them frees it).
  bool release_seal_key(void* native) { return seal_keys_.release(native); }
  // Bytes of the streams' send buffers still kept: waiting to be sent or acknowledged.
  std::uint64_t held_send_bytes() const;

 private:
  QuicConn(std::shared_ptr<EndpointCore> endpoint, bool server, const RawAddr& remote);

  base::Status init_tls();
  void register_cid(const ngtcp2_cid& cid);
  ngtcp2_path path_to(const RawAddr& remote);
  void on_read_error(int rv);
  void on_path_timer();
  void arm_path_timer(std::chrono::nanoseconds delay);
  // Takes the current path into the snapshot that path_info() reads.
  void refresh_path();
  // The size of the packets a connection to a peer on this machine writes on its current
  // path; 0 for any other connection, whose packets ngtcp2 sizes to the path it probed.
  std::size_t loopback_room() const;
  std::chrono::nanoseconds direct_silence_limit() const;
  void on_timer();
  void arm_timer();
  // When the connection ends for silence: the idle time-out (the peer's if shorter)
  // after the last packet that arrived; 0 for never.
  ngtcp2_tstamp idle_deadline() const;
  // Writes a close packet for `ccerr` and enters the closing period with `reason`.
  void close_with(const ngtcp2_connection_close_error& ccerr, CloseReason reason, bool closing_period);
  void close_with_liberr(int rv);
  // Records why the connection ended and wakes everything that waits on it.
  void set_closed(CloseReason reason);
  // Removes the connection from its endpoint; the last step of its life.
  void finish_close();

  StreamState* find(std::int64_t id);
  StreamState& remote_stream(std::int64_t id);
  void maybe_erase(std::int64_t id);
  void grant_streams(bool bidi);
  void mark_ready(StreamState& s);
  // Gives back every send buffer of `s`; only once ngtcp2 reads none of them again.
  void drop_send_buffers(StreamState& s);
  void write_streams();
  void run_requested_flush();
  void start_activity();
  base::Error closed_error() const;
  // Moves `n` buffered bytes of `s` to the end of `out` and grants their credit again.
  void consume(StreamState& s, base::Bytes& out, std::size_t n);
  // Gives the peer credit again for `n` bytes of `s` that the application has taken.
  void grant_credit(StreamState& s, std::size_t n);

  std::shared_ptr<EndpointCore> endpoint_;
  boost::asio::any_io_executor executor_;
  bool server_;
  RawAddr remote_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  Phase phase_ = Phase::Handshaking;
  std::optional<NodeId> expected_peer_;
  NodeId peer_id_{};
  std::string alpn_;
  std::string local_failure_;  // why this side failed the handshake
  std::uint8_t local_alert_ = 0;
  std::vector<std::string> cids_;  // every connection id routed to this connection

  boost::asio::steady_timer timer_;
  std::uint64_t armed_expiry_ = 0;  // when the timer fires; 0 when it is not armed
  bool expiry_deferred_ = false;
  ngtcp2_tstamp last_received_ = 0;
  // Since when the idle time-out has waited for datagrams to be handed on; 0 when it has not.
  ngtcp2_tstamp idle_waited_since_ = 0;
  base::Bytes closing_packet_;
  base::Bytes tx_buffer_;
  // Seals of this connection's packets handed to the socket's sending thread.
  const std::shared_ptr<SealTracker> seal_tracker_ = std::make_shared<SealTracker>();
  // The cipher states that recorded seals have taken.
  SealKeys seal_keys_;
  // The seals of the batch being written and of its packet being written, kept from write
  // to write.
  SealList batch_seals_{{}, seal_tracker_};
  std::vector<PendingSeal> packet_seals_;
  std::uint32_t testing_key_updates_left_ = 0;              // testing_update_keys_within_flushes
  std::atomic<std::uint32_t> testing_key_updates_done_{0};  // done so far
  std::atomic<std::uint32_t> testing_key_sets_made_{0};     // testing_key_sets_made
  // Packets of this size while the path stays on the loopback interface (the peer runs on
  // this machine); 0 for a connection to any other address.
  std::size_t loopback_packet_ = 0;
  bool path_loopback_ = false;  // the current path is a loopback one
  bool flush_posted_ = false;
  bool flush_requested_ = false;
  bool flush_for_application_ = false;     // a requested flush has something of the application's
  std::size_t received_since_flush_ = 0;   // packets read since packets were last written
  std::size_t received_before_flush_ = 0;  // the same, up to the last write
  std::uint64_t credit_since_flush_ = 0;   // bytes read (credit granted) since the last write
  std::shared_ptr<AppActivity> app_activity_;

  ChunkPool chunks_;  // buffers of stream bytes, both directions
  std::unordered_map<std::int64_t, std::unique_ptr<StreamState>> streams_;
  std::deque<std::int64_t> ready_;     // streams with bytes or a FIN to send
  std::vector<std::int64_t> blocked_;  // streams waiting for flow-control credit
  // Streams the peer may open: the initial allowance plus what was granted since.
  struct StreamCredit {
    std::uint64_t initial = 0;
    std::uint64_t extended = 0;
    std::uint64_t opened = 0;   // streams the peer has opened so far
    std::uint64_t pending = 0;  // used up, not yet granted again
    std::uint64_t granted() const { return initial + extended; }
  };
  StreamCredit bidi_credit_;
  StreamCredit uni_credit_;
  std::deque<std::int64_t> incoming_bidi_;
  std::deque<std::int64_t> incoming_uni_;
  Notifier conn_changed_;  // phase, stream credit, incoming streams

  // Path management of a dialled connection (set_paths).
  std::optional<RawAddr> relay_path_;
  std::vector<RawAddr> direct_paths_;
  std::size_t next_probe_ = 0;
  bool probing_ = false;
  ngtcp2_tstamp probe_started_ = 0;
  ngtcp2_tstamp last_direct_rx_ = 0;
  std::chrono::steady_clock::time_point last_call_me_{};
  bool paths_started_ = false;
  boost::asio::steady_timer path_timer_;
  RawAddr path_remote_;            // the remote address path_ was taken from
  mutable std::mutex path_mutex_;  // guards path_, read from any thread
  ConnectionPath path_;

  mutable std::mutex close_reason_mutex_;  // guards close_reason_, read from any thread
  std::optional<CloseReason> close_reason_;
};

}  // namespace p2p::internal
