// The paths of a dialled connection: the relay and the node's direct addresses. A
// connection that came up through the relay probes the direct addresses (a QUIC path
// validation, while the node sends packets our way after our call through the relay) and
// moves to the first that answers; one on a direct path that falls silent moves back to
// the relay. Only the dialling side moves a connection; the other follows it.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "p2p/internal/endpoint_core.hpp"
#include "p2p/internal/quic_conn.hpp"

namespace p2p::internal {

namespace quic_paths_detail {

using namespace std::chrono_literals;

constexpr auto kPathTick = 250ms;
// A direct path's timer fires this long after the path could first count as silent.
constexpr auto kSilenceMargin = 1ms;
// How often a direct address is probed while the connection is on the relay.
constexpr auto kProbeGap = 1s;
// A probe whose answer does not come within this long is given up.
constexpr auto kProbeGiveUp = 5s;
// How often the node is told our addresses through the relay while probing.
constexpr auto kCallMeGap = 5s;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool same_addr(const RawAddr& a, const ngtcp2_addr& b) {
  return a.len == b.addrlen && std::memcmp(&a.storage, b.addr, a.len) == 0;
}

RawAddr raw_of_addr(const ngtcp2_addr& a) {
  RawAddr out;
  out.len = std::min<socklen_t>(a.addrlen, sizeof(out.storage));
  std::memcpy(&out.storage, a.addr, out.len);
  return out;
}

}  // namespace quic_paths_detail

void QuicConn::set_paths(std::optional<RawAddr> relay, std::vector<RawAddr> direct) {
  relay_path_ = std::move(relay);
  direct_paths_ = std::move(direct);
}

void QuicConn::start_paths() {
  if (server_ || paths_started_ || !relay_path_) return;
  paths_started_ = true;
  last_direct_rx_ = quic_paths_detail::now_ts();
  arm_path_timer(quic_paths_detail::kPathTick);
}

void QuicConn::arm_path_timer(std::chrono::nanoseconds delay) {
  path_timer_.expires_after(delay);
  path_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_path_timer();
  });
}

std::chrono::nanoseconds QuicConn::direct_silence_limit() const {
  const auto keep_alive = endpoint_->config().transport.keep_alive;
  return std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(1000), keep_alive * 3 / 2);
}

void QuicConn::on_path_timer() {
  using namespace quic_paths_detail;
  if (phase_ != Phase::Established || endpoint_->closed()) return;
  auto self = shared_from_this();
  const ngtcp2_tstamp now = now_ts();
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  const bool on_relay = EndpointCore::is_relay_addr(raw_of_addr(current->remote));
  bool wrote = false;
  // While on the relay the timer ticks (probes, call-me messages); on a direct path it
  // only has to see the path fall silent, and sleeps until it could have.
  std::chrono::nanoseconds next = kPathTick;
  if (on_relay) {
    // Addresses the node told us of through the relay count as well.
    for (const auto& addr : endpoint_->learned_direct(peer_id_)) {
      const RawAddr raw = endpoint_->raw_direct(addr);
      const bool known = std::ranges::any_of(direct_paths_, [&](const RawAddr& r) {
        return r.len == raw.len && std::memcmp(&r.storage, &raw.storage, r.len) == 0;
      });
      if (!known) direct_paths_.push_back(raw);
    }
    if (probing_ &&
        now - probe_started_ > static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(kProbeGiveUp).count()))
      probing_ = false;
    const auto steady_now = std::chrono::steady_clock::now();
    if (steady_now - last_call_me_ >= kCallMeGap) {
      last_call_me_ = steady_now;
      endpoint_->send_call_me(*relay_path_, false);
    }
    if (!probing_ && !direct_paths_.empty() &&
        now - probe_started_ >= static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(kProbeGap).count())) {
      const RawAddr& target = direct_paths_[next_probe_++ % direct_paths_.size()];
      const ngtcp2_path path = path_to(target);
      if (ngtcp2_conn_initiate_migration(conn_, &path, now) == 0) {
        probing_ = true;
        probe_started_ = now;
        wrote = true;
      }
    }
  } else if (relay_path_) {
    const auto limit = static_cast<ngtcp2_tstamp>(direct_silence_limit().count());
    const ngtcp2_tstamp silence = now - std::min(now, last_direct_rx_);
    if (silence > limit) {
      // The direct path fell silent: back to the relay, which carries the connection on.
      const ngtcp2_path path = path_to(*relay_path_);
      if (ngtcp2_conn_initiate_immediate_migration(conn_, &path, now) == 0) {
        probing_ = false;
        probe_started_ = now;
        wrote = true;
        refresh_path();
      }
    } else {
      next = std::chrono::nanoseconds(limit - silence) + kSilenceMargin;
    }
  }
  if (wrote) flush();
  if (phase_ == Phase::Established) arm_path_timer(next);
}

int QuicConn::on_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result result) {
  const bool relayed = EndpointCore::is_relay_addr(quic_paths_detail::raw_of_addr(path->remote));
  if (!relayed) {
    probing_ = false;
    if (result == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) last_direct_rx_ = quic_paths_detail::now_ts();
  }
  refresh_path();
  return 0;
}

void QuicConn::refresh_path() {
  if (conn_ == nullptr) return;
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  if (path_remote_.len != 0 && quic_paths_detail::same_addr(path_remote_, current->remote)) return;
  path_remote_ = quic_paths_detail::raw_of_addr(current->remote);
  ConnectionPath info;
  info.relayed = EndpointCore::is_relay_addr(path_remote_);
  if (info.relayed) {
    info.relay_url = endpoint_->relay_url_of(path_remote_);
  } else {
    info.direct = path_remote_.to_socket_addr();
  }
  path_loopback_ = !info.relayed && info.direct.is_loopback();
  std::lock_guard lock(path_mutex_);
  path_ = std::move(info);
}

std::size_t QuicConn::loopback_room() const {
  if (loopback_packet_ == 0) return 0;
  // A path off the loopback interface (the relay, or another address of the peer's) gets
  // the size that every path carries.
  return path_loopback_ ? loopback_packet_ : NGTCP2_MAX_UDP_PAYLOAD_SIZE;
}

ConnectionPath QuicConn::path_info() const {
  std::lock_guard lock(path_mutex_);
  return path_;
}

}  // namespace p2p::internal
