// The endpoint's relay paths: relay clients, the made-up addresses under which a node is
// reached through its relay, and the messages by which two endpoints open a direct path
// between them (each tells the other its addresses through the relay; the one told sends
// packets towards them, so that its NAT lets the other's probes in).
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/background.hpp"
#include "base/log.hpp"
#include "p2p/address_record.hpp"
#include "p2p/internal/endpoint_core.hpp"
#include "p2p/internal/relay_client.hpp"

namespace p2p::internal {

namespace endpoint_relay_detail {

constexpr base::Logger kLog{"quorvel_app_lib::relay"};
// fd74:766c:7279::/48 ("tvlry"), a unique-local prefix: addresses under it never leave the
// endpoint. The last eight bytes number the relayed nodes.
constexpr std::uint8_t kRelayPrefix[6] = {0xfd, 0x74, 0x76, 0x6c, 0x72, 0x79};
constexpr std::uint16_t kRelayPort = 1;
// The local address that a dialled connection's relay path names.
constexpr std::uint64_t kRelayLocalIndex = ~std::uint64_t{0};

using relay::kCallMeTag;
using relay::kPunchTag;
// A node's call-me is read (its record checked, its addresses punched) and answered at most
// this often. The gap holds before any check: a node that floods call-me messages costs one
// signature check a second.
constexpr auto kCallMeAnswerGap = std::chrono::seconds(1);
// Call-me packets read from one relay message; the rest of a message's are dropped unread.
// A sender needs one, and a 256 KiB message holds some 1 900.
constexpr std::size_t kCallMesPerMessage = 1;
// Nodes that can be reached through relays at once; packets from further ones are
// dropped, so that no sender can grow the table without end.
constexpr std::size_t kMaxRelayPeers = 16384;
constexpr std::size_t kPunchesPerAddress = 2;

RawAddr relay_raw(std::uint64_t index) {
  RawAddr out;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(kRelayPort);
  std::uint8_t bytes[16] = {};
  std::memcpy(bytes, kRelayPrefix, sizeof(kRelayPrefix));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  std::memcpy(&in6->sin6_addr, bytes, 16);
  out.len = sizeof(sockaddr_in6);
  return out;
}

std::optional<std::uint64_t> relay_index(const RawAddr& addr) {
  if (addr.get()->sa_family != AF_INET6 || addr.len < sizeof(sockaddr_in6)) return std::nullopt;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
  if (std::memcmp(bytes, kRelayPrefix, sizeof(kRelayPrefix)) != 0) return std::nullopt;
  std::uint64_t index = 0;
  for (int i = 0; i < 8; ++i) index = (index << 8) | bytes[8 + i];
  return index;
}

}  // namespace endpoint_relay_detail

bool EndpointCore::is_relay_addr(const RawAddr& addr) {
  return endpoint_relay_detail::relay_index(addr).has_value();
}

RawAddr EndpointCore::relay_local_label() {
  return endpoint_relay_detail::relay_raw(endpoint_relay_detail::kRelayLocalIndex);
}

const RelayPeer* EndpointCore::relay_peer_of(const RawAddr& addr) const {
  auto index = endpoint_relay_detail::relay_index(addr);
  if (!index || *index >= relay_peers_.size()) return nullptr;
  return &relay_peers_[*index];
}

RelayPeer* EndpointCore::relay_peer_of(const RawAddr& addr) {
  return const_cast<RelayPeer*>(std::as_const(*this).relay_peer_of(addr));
}

std::string EndpointCore::relay_url_of(const RawAddr& addr) const {
  const RelayPeer* peer = relay_peer_of(addr);
  return peer ? peer->relay_url : std::string();
}

const RawAddr& EndpointCore::relay_addr_for(const NodeId& id, const std::string& relay_url) {
  if (auto it = relay_peer_index_.find(id); it != relay_peer_index_.end()) {
    auto& peer = relay_peers_[it->second];
    // The node's latest relay is the one to reach it through.
    if (peer.relay_url != relay_url) peer.relay_url = relay_url;
    relay_client(relay_url);
    return peer.mapped;
  }
  RelayPeer peer;
  peer.id = id;
  peer.relay_url = relay_url;
  peer.mapped = endpoint_relay_detail::relay_raw(relay_peers_.size());
  relay_peer_index_.emplace(id, relay_peers_.size());
  relay_peers_.push_back(std::move(peer));
  relay_client(relay_url);
  return relay_peers_.back().mapped;
}

std::vector<SocketAddr> EndpointCore::learned_direct(const NodeId& id) const {
  if (auto it = relay_peer_index_.find(id); it != relay_peer_index_.end())
    return relay_peers_[it->second].direct;
  return {};
}

std::shared_ptr<RelayClient> EndpointCore::relay_client(const std::string& url) {
  if (closed()) return nullptr;
  if (auto it = relays_.find(url); it != relays_.end()) return it->second;
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  auto client = std::make_shared<RelayClient>(executor_, url, config_.key,
                                              [weak, url](const relay::PacketsMessage& message) {
                                                if (auto core = weak.lock())
                                                  core->on_relay_message(url, message);
                                              });
  relays_.emplace(url, client);
  client->count_writes(relay_write_counts);
  // A dial waiting on this relay alone looks again: it need not wait for its time-out.
  client->on_refused([weak, executor = executor_] {
    base::start_job(executor, "relay refused", [weak] {
      if (auto core = weak.lock()) core->relay_refused();
    });
  });
  client->start();
  return client;
}

void EndpointCore::send_relayed(const RawAddr& to, const std::uint8_t* data, std::size_t len,
                                std::size_t segment) {
  if (testing_drop_packets_.load()) return;
  const RelayPeer* peer = relay_peer_of(to);
  if (peer == nullptr) return;
  auto client = relay_client(peer->relay_url);
  if (!client) return;
  client->send_packets(peer->id, base::ByteView(data, len), segment);
}

void EndpointCore::send_batch(const RawAddr& to, base::Bytes& buffer, std::size_t len, std::size_t segment) {
  if (!is_relay_addr(to)) {
    sender_.send_batch(to, buffer, len, segment);
    return;
  }
  if (testing_drop_packets_.load()) return;
  const RelayPeer* peer = relay_peer_of(to);
  if (peer == nullptr) return;
  auto client = relay_client(peer->relay_url);
  if (!client) return;
  client->send_batch(peer->id, buffer, len, segment);
}

void EndpointCore::send_sealed(const RawAddr& to, base::Bytes& buffer, std::size_t len, std::size_t segment,
                               SealList& seals) {
  if (!is_relay_addr(to)) {
    sender_.send_batch(to, buffer, len, segment, seals);
    return;
  }
  if (seals.apply_here(buffer.data())) send_batch(to, buffer, len, segment);
}

void EndpointCore::on_relay_message(const std::string& url, const relay::PacketsMessage& message) {
  using namespace endpoint_relay_detail;
  if (closed() || testing_drop_packets_.load() || message.type != relay::FrameType::Recv) return;
  if (!relay_peer_index_.contains(message.id) && relay_peers_.size() >= kMaxRelayPeers) return;
  const RawAddr from = relay_addr_for(message.id, url);
  const std::uint64_t now = QuicConn::clock_now();
  std::vector<std::shared_ptr<QuicConn>> touched;
  {
    WakeBatch batch(executor_);
    base::ByteView rest = message.packets;
    base::ByteView packet;
    std::size_t call_mes = 0;
    while (relay::next_packet(rest, packet)) {
      if (packet.empty()) continue;
      const auto kind = relay::packet_kind(packet);
      if (kind == relay::PacketKind::CallMe) {
        if (call_mes++ < kCallMesPerMessage) {
          if (RelayPeer* peer = relay_peer_of(from)) on_call_me(*peer, packet.subspan(kCallMeTag.size()));
        }
        continue;
      }
      if (kind == relay::PacketKind::Punch) continue;
      on_datagram(from, packet.data(), packet.size(), now, touched);
    }
    for (auto& conn : touched) conn->request_flush(QuicConn::FlushCause::Arrival);
  }
  relay_counters.messages.fetch_add(1, std::memory_order_relaxed);
}

void EndpointCore::send_call_me(const RawAddr& mapped, bool answer) {
  using namespace endpoint_relay_detail;
  RelayPeer* peer = relay_peer_of(mapped);
  if (peer == nullptr || closed()) return;
  base::Bytes body(kCallMeTag.begin(), kCallMeTag.end());
  body.push_back(answer ? 1 : 0);
  const auto record = own_record();
  body.insert(body.end(), record.begin(), record.end());
  send_relayed(mapped, body.data(), body.size(), body.size());
}

void EndpointCore::on_call_me(RelayPeer& peer, base::ByteView body) {
  using namespace endpoint_relay_detail;
  if (body.empty()) return;
  const bool answer = body[0] == 1;
  // The gap first: within it nothing of the message is looked at, whatever it holds.
  const auto now = std::chrono::steady_clock::now();
  if (now - peer.last_punch < kCallMeAnswerGap) return;
  peer.last_punch = now;
  if (!peer.key_is_point) {
    relay_counters.key_checks.fetch_add(1, std::memory_order_relaxed);
    peer.key_is_point = is_valid_public_key(peer.id);
  }
  if (!*peer.key_is_point) return;
  // The record must be the node's own: signed with the key the relay saw it prove.
  relay_counters.record_checks.fetch_add(1, std::memory_order_relaxed);
  auto record = decode_signed_record(body.subspan(1), peer.id, KeyPointCheck::Done);
  if (!record) {
    kLog.debug("call-me through the relay refused: " + record.error().message);
    return;
  }
  const std::uint64_t max_age_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kRecordMaxAge).count());
  if (record->timestamp_us + max_age_us < record_clock_now()) return;  // stale: replayed
  peer.direct = record->direct;
  if (!dual_stack_) std::erase_if(peer.direct, [](const SocketAddr& a) { return a.v6; });
  // Packets towards each address open this side's NAT for the node's probes.
  base::Bytes punch(kPunchTag.begin(), kPunchTag.end());
  punch.insert(punch.end(), node_id().begin(), node_id().end());
  for (const auto& addr : peer.direct) {
    const RawAddr to = raw_direct(addr);
    for (std::size_t i = 0; i < kPunchesPerAddress; ++i) send_packet(to, punch.data(), punch.size());
  }
  if (!answer && now - peer.last_call_me >= kCallMeAnswerGap) {
    peer.last_call_me = now;
    send_call_me(peer.mapped, true);
  }
}

}  // namespace p2p::internal
