#include "p2p/internal/quic_conn.hpp"

#include <gnutls/crypto.h>
#include <netinet/in.h>

#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/background.hpp"
#include "p2p/internal/endpoint_core.hpp"
#include "p2p/internal/strand_call.hpp"
#include "p2p/internal/tls_identity.hpp"

namespace p2p::internal {

namespace quic_conn_detail {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// Length of the connection ids this side issues; the endpoint routes short-header
// packets by it.
constexpr std::size_t kOwnCidLength = 16;
constexpr std::size_t kInitialDcidLength = 18;
constexpr std::size_t kMaxReasonLength = 1000;
// How late a deadline may be served when nothing of the application's waits to be sent.
constexpr ngtcp2_duration kIdleTimerSlack = 1'000'000;  // 1 ms

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return steady_clock::time_point(duration_cast<steady_clock::duration>(nanoseconds(ts)));
}

QuicConn* self_of(void* user_data) { return static_cast<QuicConn*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConn*>(ref->user_data)->native();
}

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<QuicConn*>(ref->user_data)->on_verify_peer(session);
}

void random_fill(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

bool random_cid(ngtcp2_cid& cid, std::size_t len) {
  cid.datalen = len;
  return gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len) == 0;
}

std::string cid_key(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  // Short-header packets written in a flush are sealed where their batch leaves
  // (packet_seal.hpp). A key that seals not yet applied use is let go of by the last of them,
  // not here: ngtcp2 updates a key in the middle of a flush too, while the packets written
  // before in the same flush wait in their batch.
  cb.encrypt = seal_encrypt;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = seal_hp_mask;
  cb.update_key = [](ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                     ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                     ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                     const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
                     std::size_t secretlen, void* user) {
    self_of(user)->note_key_set_made();
    return ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                                       current_rx_secret, current_tx_secret, secretlen, user);
  };
  cb.delete_crypto_aead_ctx = [](ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* ctx, void* user) {
    if (!self_of(user)->release_seal_key(ctx->native_handle))
      ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, ctx, user);
  };
  cb.delete_crypto_cipher_ctx = [](ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* ctx, void* user) {
    if (!self_of(user)->release_seal_key(ctx->native_handle))
      ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, ctx, user);
  };
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_fill;
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                void* user) {
    return self_of(user)->on_new_connection_id(cid, token, cidlen);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    return self_of(user)->on_remove_connection_id(cid);
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* user) { return self_of(user)->on_handshake_completed(); };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* user) { return self_of(user)->on_handshake_confirmed(); };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* user) {
    return self_of(user)->on_stream_open(id);
  };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* user,
                           void*) { return self_of(user)->on_stream_data(id, flags, data, len); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                   void* user,
                                   void*) { return self_of(user)->on_stream_acked(id, offset, len); };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
    return self_of(user)->on_stream_close(id);
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    return self_of(user)->on_stream_reset(id, code);
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    return self_of(user)->on_stream_stop_sending(id, code);
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* user) {
    self_of(user)->on_streams_credit();
    return 0;
  };
  cb.extend_max_local_streams_uni = cb.extend_max_local_streams_bidi;
  cb.path_validation = [](ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                          ngtcp2_path_validation_result res,
                          void* user) { return self_of(user)->on_path_validation(path, res); };
  return cb;
}

void fill_settings(ngtcp2_settings& s, bool relayed, std::size_t loopback_packet) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.log_printf = nullptr;
  // Cubic grows its window only on acknowledgements of a full window and stalls at a
  // few dozen kilobytes on fast paths without loss (loopback, LAN); BBR paces to the
  // measured bandwidth instead. Through a relay, acknowledgements come in bunches, one
  // relay message at a time, behind TCP's buffers: BBR's window, two shortest round trips
  // of data (measured while the link was idle), then holds a bulk transfer to a fraction
  // of the link. BBR v2 makes room for the bunched acknowledgements.
  s.cc_algo = relayed ? NGTCP2_CC_ALGO_BBR2 : NGTCP2_CC_ALGO_BBR;
  // Flow-control windows are granted explicitly as the application reads.
  s.max_window = 0;
  s.max_stream_window = 0;
  if (loopback_packet != 0) {
    // The peer runs on this machine: the loopback interface carries packets of this size,
    // so there is no path to probe. write_streams sizes each packet for the current path.
    s.no_tx_udp_payload_size_shaping = 1;
    s.max_tx_udp_payload_size = loopback_packet;
    s.no_pmtud = 1;
  }
}

void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(t.idle_timeout).count());
}

RawAddr raw_of(const ngtcp2_addr& a) {
  RawAddr out;
  out.len = std::min<socklen_t>(a.addrlen, sizeof(out.storage));
  std::memcpy(&out.storage, a.addr, out.len);
  return out;
}

}  // namespace quic_conn_detail

SocketAddr RawAddr::to_socket_addr() const {
  const auto* sa = get();
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &in->sin_addr, 4);
    return SocketAddr::v4_addr(octets, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &in6->sin6_addr, 16);
  const std::uint16_t port = ntohs(in6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
    return SocketAddr::v4_addr({bytes[12], bytes[13], bytes[14], bytes[15]}, port);
  return SocketAddr::v6_addr(bytes, port);
}

QuicConn::QuicConn(std::shared_ptr<EndpointCore> endpoint, bool server, const RawAddr& remote)
    : endpoint_(std::move(endpoint)),
      executor_(endpoint_->executor()),
      server_(server),
      remote_(remote),
      timer_(executor_),
      tx_buffer_(65536),
      path_timer_(executor_) {
  if (remote_.to_socket_addr().is_loopback()) loopback_packet_ = endpoint_->loopback_packet_size();
  bidi_credit_.initial = endpoint_->config().transport.max_concurrent_bidi_streams;
  uni_credit_.initial = endpoint_->config().transport.max_concurrent_uni_streams;
}

QuicConn::~QuicConn() {
  // Seals still on their way to the sending thread hold the keys they use (SealKey) and the
  // tracker they report to: neither goes with the connection, so there is nothing to wait for.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

base::Result<std::shared_ptr<QuicConn>> QuicConn::create_client(std::shared_ptr<EndpointCore> endpoint,
                                                                const RawAddr& remote,
                                                                const NodeId& expected_peer,
                                                                std::string alpn) {
  using namespace quic_conn_detail;
  std::shared_ptr<QuicConn> c(new QuicConn(std::move(endpoint), false, remote));
  c->last_received_ = now_ts();
  c->expected_peer_ = expected_peer;
  c->alpn_ = std::move(alpn);
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  if (!random_cid(dcid, kInitialDcidLength) || !random_cid(scid, kOwnCidLength)) {
    return base::fail("could not set up the connection: no random bytes");
  }
  ngtcp2_settings settings;
  fill_settings(settings, EndpointCore::is_relay_addr(remote), c->loopback_packet_);
  ngtcp2_transport_params params;
  fill_params(params, c->endpoint_->config().transport);
  const ngtcp2_callbacks callbacks = make_callbacks(false);
  const ngtcp2_path path = c->path_to(c->remote_);
  if (ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                             &params, nullptr, c.get()) != 0) {
    return base::fail("could not set up the connection");
  }
  if (auto st = c->init_tls(); !st) return std::unexpected(st.error());
  c->start_activity();
  c->register_cid(scid);
  c->refresh_path();
  return c;
}

base::Result<std::shared_ptr<QuicConn>> QuicConn::create_server(std::shared_ptr<EndpointCore> endpoint,
                                                                const RawAddr& remote,
                                                                const ngtcp2_pkt_hd& hd) {
  using namespace quic_conn_detail;
  std::shared_ptr<QuicConn> c(new QuicConn(std::move(endpoint), true, remote));
  c->last_received_ = now_ts();
  ngtcp2_cid scid;
  if (!random_cid(scid, kOwnCidLength)) return base::fail("could not set up the connection: no random bytes");
  ngtcp2_settings settings;
  fill_settings(settings, EndpointCore::is_relay_addr(remote), c->loopback_packet_);
  ngtcp2_transport_params params;
  fill_params(params, c->endpoint_->config().transport);
  params.original_dcid = hd.dcid;
  const ngtcp2_callbacks callbacks = make_callbacks(true);
  const ngtcp2_path path = c->path_to(c->remote_);
  if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                             nullptr, c.get()) != 0) {
    return base::fail("could not set up the connection");
  }
  if (auto st = c->init_tls(); !st) return std::unexpected(st.error());
  c->start_activity();
  c->register_cid(scid);
  c->refresh_path();
  // The client keeps using its own choice of id until it hears from us.
  c->register_cid(hd.dcid);
  return c;
}

base::Status QuicConn::init_tls() {
  conn_ref_.get_conn = quic_conn_detail::get_conn;
  conn_ref_.user_data = this;
  const auto& alpns = server_ ? endpoint_->config().alpns : std::vector<std::string>{alpn_};
  auto session = endpoint_->tls().new_session(server_, alpns, &conn_ref_, quic_conn_detail::verify_peer);
  if (!session) return std::unexpected(session.error());
  tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  const auto keep_alive =
      std::chrono::duration_cast<std::chrono::nanoseconds>(endpoint_->config().transport.keep_alive);
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(keep_alive.count()));
  return {};
}

void QuicConn::start_activity() {
  // Requested flushes run on the strand once the application's steps have ended.
  app_activity_ = std::make_shared<AppActivity>([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      boost::asio::dispatch(self->executor_, [self] { self->run_requested_flush(); });
    }
  });
}

void QuicConn::register_cid(const ngtcp2_cid& cid) {
  auto key = quic_conn_detail::cid_key(cid);
  cids_.push_back(key);
  endpoint_->register_cid(key, shared_from_this());
}

ngtcp2_path QuicConn::path_to(const RawAddr& remote) {
  // A dialled connection's relay path names a local address of its own, so that moving
  // between it and a direct path is a migration that the QUIC library allows.
  const RawAddr& local = !server_ && EndpointCore::is_relay_addr(remote) ? endpoint_->relay_local_addr()
                                                                         : endpoint_->local_addr();
  return ngtcp2_path{{const_cast<sockaddr*>(local.get()), local.len},
                     {const_cast<sockaddr*>(remote.get()), remote.len},
                     nullptr};
}

std::optional<CloseReason> QuicConn::close_reason() const {
  std::lock_guard lock(close_reason_mutex_);
  return close_reason_;
}

// ---- packets in -----------------------------------------------------------------

ngtcp2_tstamp QuicConn::clock_now() { return quic_conn_detail::now_ts(); }

void QuicConn::on_datagram(const RawAddr& from, const std::uint8_t* data, std::size_t len,
                           ngtcp2_tstamp now) {
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Closing) {
    // The peer has not seen our close yet.
    if (!closing_packet_.empty())
      endpoint_->send_packet(from, closing_packet_.data(), closing_packet_.size());
    return;
  }
  auto self = shared_from_this();  // an error below may remove this connection
  const ngtcp2_path path = path_to(from);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now);
  if (rv != 0) {
    on_read_error(rv);
    return;
  }
  last_received_ = now;
  idle_waited_since_ = 0;
  ++received_since_flush_;
  if (!EndpointCore::is_relay_addr(from)) last_direct_rx_ = now;
  refresh_path();
}

void QuicConn::on_read_error(int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    // The peer closed the connection.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::string text =
        ccerr.reason ? std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen) : "";
    CloseReason reason{CloseReason::Kind::PeerTransportError, ccerr.error_code, ""};
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      reason = {CloseReason::Kind::ClosedByPeer, ccerr.error_code, std::move(text)};
    } else if ((ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
      reason.reason =
          "handshake refused: " + tls_alert_text(static_cast<std::uint8_t>(ccerr.error_code & 0xff));
    } else if (ccerr.error_code == NGTCP2_NO_ERROR) {
      reason.reason = text.empty() ? "connection closed" : "connection closed: " + text;
    } else {
      reason.reason =
          "transport error " + std::to_string(ccerr.error_code) + (text.empty() ? "" : ": " + text);
    }
    set_closed(std::move(reason));
    finish_close();
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    set_closed({CloseReason::Kind::LocalTransportError, 0, "connection dropped"});
    finish_close();
    return;
  }
  close_with_liberr(rv);
}

// ---- timer ----------------------------------------------------------------------

ngtcp2_tstamp QuicConn::idle_deadline() const {
  // ngtcp2 restarts its idle timer when it sends the first packet after one arrived, so
  // a keep-alive would stretch the silence it tolerates; this deadline counts from the
  // last arrival only.
  if (phase_ != Phase::Established) return 0;
  const auto local =
      std::chrono::duration_cast<std::chrono::nanoseconds>(endpoint_->config().transport.idle_timeout);
  std::uint64_t limit = static_cast<std::uint64_t>(local.count());
  if (const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
      remote && remote->max_idle_timeout > 0) {
    limit = limit == 0 ? remote->max_idle_timeout : std::min<std::uint64_t>(limit, remote->max_idle_timeout);
  }
  if (limit == 0) return 0;
  limit = std::max<std::uint64_t>(limit, 3 * ngtcp2_conn_get_pto(conn_));
  return last_received_ + limit;
}

void QuicConn::arm_timer() {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (const ngtcp2_tstamp idle = idle_deadline(); idle != 0) expiry = std::min(expiry, idle);
  if (expiry == UINT64_MAX) return;  // an armed timer may fire for nothing; that is harmless
  const ngtcp2_tstamp now = quic_conn_detail::now_ts();
  // In an exchange of single packets with nothing of the application's left to send, a
  // deadline microseconds away is the pacer's (which has nothing to pace) or a delayed
  // acknowledgement's (which the peer allows up to its max_ack_delay, far longer): it
  // may wait a little, where a timer set and fired for every exchange would cost more
  // than the exchange. A stream of packets keeps exact deadlines: its acknowledgements
  // pace the peer.
  if (phase_ == Phase::Established && ready_.empty() &&
      std::max(received_before_flush_, received_since_flush_) <= 1 &&
      expiry < now + quic_conn_detail::kIdleTimerSlack) {
    expiry = now + quic_conn_detail::kIdleTimerSlack;
  }
  if (expiry <= now) {
    // Due already: handle it as the next thing on this thread, not through the timer.
    if (!expiry_deferred_) {
      expiry_deferred_ = true;
      base::defer_job(executor_, "quic timer", [self = shared_from_this()] {
        self->expiry_deferred_ = false;
        self->on_timer();
      });
    }
    return;
  }
  // Re-arming costs a system call; the deadline mostly moves later, so an earlier
  // wake-up already set is kept and looks again when it fires.
  if (armed_expiry_ != 0 && armed_expiry_ <= expiry) return;
  armed_expiry_ = expiry;
  timer_.expires_at(quic_conn_detail::to_time_point(expiry));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->armed_expiry_ = 0;
      self->on_timer();
    }
  });
}

void QuicConn::on_timer() {
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  auto self = shared_from_this();
  const ngtcp2_tstamp now = quic_conn_detail::now_ts();
  const ngtcp2_tstamp idle = idle_deadline();
  const int rv = idle != 0 && now >= idle ? NGTCP2_ERR_IDLE_CLOSE : ngtcp2_conn_handle_expiry(conn_, now);
  // Silence is judged on what has arrived: datagrams that wait (this timer may be served
  // before the receive that woke with it) are handed on first; for one more time-out at most,
  // whatever keeps arriving for other connections.
  if (rv == NGTCP2_ERR_IDLE_CLOSE && idle != 0) {
    if (idle_waited_since_ == 0) idle_waited_since_ = now;
    if (now - idle_waited_since_ < idle - last_received_ && endpoint_->datagrams_waiting()) {
      endpoint_->judge_idle_after_receive(self);
      return;
    }
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    set_closed({CloseReason::Kind::TimedOut, 0,
                phase_ == Phase::Handshaking ? "no answer while connecting"
                                             : "nothing arrived from the peer within the idle time-out"});
    finish_close();
    return;
  }
  if (rv != 0) {
    close_with_liberr(rv);
    return;
  }
  flush();
}

// ---- closing --------------------------------------------------------------------

void QuicConn::close(std::uint64_t code, std::string_view reason) {
  const std::string text(reason.substr(0, quic_conn_detail::kMaxReasonLength));
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // A connection still in its handshake is only being dialled: no closing period, so
  // that an abandoned dial leaves nothing behind.
  close_with(ccerr, {CloseReason::Kind::ClosedLocally, code, text}, phase_ == Phase::Established);
}

void QuicConn::end_with_endpoint() {
  if (phase_ == Phase::Closed) return;
  if (phase_ != Phase::Closing) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    close_with(ccerr, {CloseReason::Kind::EndpointClosed, 0, ""}, false);
  }
  finish_close();
}

void QuicConn::close_with_liberr(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO || local_alert_ != 0) {
    const std::uint8_t alert = local_alert_ != 0 ? local_alert_ : ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    text = !local_failure_.empty() ? local_failure_ : "handshake failed: " + tls_alert_text(alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    text =
        !local_failure_.empty() ? local_failure_ : std::string("connection failed: ") + ngtcp2_strerror(rv);
  }
  close_with(ccerr, {CloseReason::Kind::LocalTransportError, ccerr.error_code, std::move(text)}, true);
}

void QuicConn::close_with(const ngtcp2_connection_close_error& ccerr, CloseReason reason,
                          bool closing_period) {
  if (phase_ == Phase::Closing || phase_ == Phase::Closed) return;
  auto self = shared_from_this();
  // The reason is recorded before the close packet leaves: once the peer can know of the
  // close, so can every thread that asks this side (close_reason() takes no strand).
  set_closed(std::move(reason));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t room = loopback_room() != 0 ? loopback_room() : tx_buffer_.size();
  // The close packet is sealed here with the keys the sender's thread may still be using.
  wait_for_seals();
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(), room, &ccerr,
                                                    quic_conn_detail::now_ts());
  if (n > 0) {
    const RawAddr to = ps.path.remote.addrlen > 0 ? quic_conn_detail::raw_of(ps.path.remote) : remote_;
    closing_packet_.assign(tx_buffer_.data(), tx_buffer_.data() + n);
    endpoint_->send_packet(to, closing_packet_.data(), closing_packet_.size());
  }
  if (!closing_period || n <= 0) {
    finish_close();
    return;
  }
  // Answer stragglers with the close packet for three probe time-outs, then forget.
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->finish_close();
  });
}

void QuicConn::set_closed(CloseReason reason) {
  {
    std::lock_guard lock(close_reason_mutex_);
    if (!close_reason_) close_reason_ = std::move(reason);
  }
  if (phase_ != Phase::Closed) phase_ = Phase::Closing;
  conn_changed_.notify_all();
  for (auto& [id, s] : streams_) s->changed.notify_all();
  endpoint_->conn_phase_changed();
}

void QuicConn::finish_close() {
  if (phase_ == Phase::Closed) return;
  auto self = shared_from_this();
  if (!close_reason()) set_closed({CloseReason::Kind::LocalTransportError, 0, "connection dropped"});
  phase_ = Phase::Closed;
  timer_.cancel();
  path_timer_.cancel();
  for (const auto& cid : cids_) endpoint_->unregister_cid(cid);
  cids_.clear();
  endpoint_->remove_conn(self);
  conn_changed_.notify_all();
}

std::optional<base::Result<CloseReason>> QuicConn::try_closed() const {
  if (auto reason = close_reason()) return *reason;
  return std::nullopt;
}

base::Error QuicConn::closed_error() const {
  if (auto reason = close_reason()) return base::Error("connection lost: " + reason->display());
  return base::Error("connection not established");
}

// ---- handshake ------------------------------------------------------------------

int QuicConn::on_verify_peer(gnutls_session_t session) {
  const auto key = peer_public_key(session);
  if (!key) {
    local_failure_ = "handshake failed: the peer presented no Ed25519 public key";
    return -1;
  }
  if (expected_peer_ && *key != *expected_peer_) {
    local_failure_ = "handshake failed: the peer's key is not the node id that was dialled";
    return -1;
  }
  peer_id_ = *key;
  return 0;
}

int QuicConn::on_handshake_completed() {
  const std::string proto = negotiated_alpn(tls_);
  const auto& offered = endpoint_->config().alpns;
  const bool ok = server_ ? std::ranges::find(offered, proto) != offered.end() : proto == alpn_;
  if (proto.empty() || !ok) {
    local_failure_ = "handshake failed: " + tls_alert_text(120);
    local_alert_ = 120;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  alpn_ = proto;
  if (server_) {
    phase_ = Phase::Established;
    conn_changed_.notify_all();
    endpoint_->incoming_established(shared_from_this());
  }
  return 0;
}

int QuicConn::on_handshake_confirmed() {
  // The client counts as connected once the server has confirmed the handshake, and
  // with it accepted the client's key.
  if (!server_ && phase_ == Phase::Handshaking) {
    phase_ = Phase::Established;
    conn_changed_.notify_all();
    endpoint_->conn_phase_changed();
  }
  return 0;
}

int QuicConn::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  if (!quic_conn_detail::random_cid(*cid, cidlen)) return NGTCP2_ERR_CALLBACK_FAILURE;
  const auto secret = endpoint_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  register_cid(*cid);
  return 0;
}

int QuicConn::on_remove_connection_id(const ngtcp2_cid* cid) {
  const auto key = quic_conn_detail::cid_key(*cid);
  std::erase(cids_, key);
  endpoint_->unregister_cid(key);
  return 0;
}

void QuicConn::on_streams_credit() { conn_changed_.notify_all(); }

bool QuicConn::testing_update_keys() {
  if (phase_ != Phase::Established || ngtcp2_conn_initiate_key_update(conn_, clock_now()) != 0) return false;
  request_flush();
  return true;
}

}  // namespace p2p::internal
