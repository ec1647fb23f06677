// The send side of an endpoint: packets for one destination written to the socket, cut up by the
// kernel (UDP segmentation offload) where it can, else as a batch of messages, else one by one.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "p2p/internal/endpoint_core.hpp"

namespace p2p::internal {

void EndpointCore::send_packet(const RawAddr& to, const std::uint8_t* data, std::size_t len) {
  send_packets(to, data, len, len);
}

std::size_t EndpointCore::max_batch(std::size_t segment) const {
  if (segment == 0) return 1;
  return std::clamp<std::size_t>(kMaxGsoBytes / segment, 1, kMaxGsoSegments);
}

void EndpointCore::testing_plain_io(bool plain) {
  testing_plain_io_ = plain;
  // The socket option may change under a receive in progress: the kernel applies it to
  // what it queues next.
  int on = plain ? 0 : 1;
  if (gro_) ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on));
}

void EndpointCore::send_packets(const RawAddr& to, const std::uint8_t* data, std::size_t len,
                                std::size_t segment) {
  if (is_relay_addr(to)) {
    send_relayed(to, data, len, segment);
    return;
  }
  sender_.send(to, data, len, segment);
}

void EndpointCore::send_direct(const RawAddr& to, const std::uint8_t* data, std::size_t len,
                               std::size_t segment) {
  if (testing_drop_packets_.load() || testing_block_direct_.load() || !socket_.is_open()) return;
  if (len <= segment) {
    // A full send buffer drops the packet, as the network would; QUIC sends it again.
    ::sendto(socket_.native_handle(), data, len, MSG_DONTWAIT, to.get(), to.len);
    return;
  }
  if (!gso_.load(std::memory_order_relaxed) || testing_plain_io_.load(std::memory_order_relaxed)) {
    send_messages(to, data, len, segment);
    return;
  }
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.get());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
  if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT) >= 0) {
    io_counters.segmented_sends.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (errno == EIO || errno == EINVAL || errno == EMSGSIZE) {
    // The device cannot segment after all: one message per packet from now on. A packet
    // too large for the path (a size probe) fails alone, without the others.
    if (errno != EMSGSIZE) gso_.store(false, std::memory_order_relaxed);
    send_messages(to, data, len, segment);
  }
  // A full send buffer drops the packets, as the network would; QUIC sends them again.
}

void EndpointCore::send_messages(const RawAddr& to, const std::uint8_t* data, std::size_t len,
                                 std::size_t segment) {
  if (testing_drop_packets_.load() || testing_block_direct_.load() || !socket_.is_open() || segment == 0)
    return;
  std::array<iovec, kMaxGsoSegments> iovs;
  std::array<mmsghdr, kMaxGsoSegments> msgs;
  std::size_t off = 0;
  while (off < len) {
    unsigned n = 0;
    for (; n < kMaxGsoSegments && off < len; ++n, off += segment) {
      iovs[n] = {const_cast<std::uint8_t*>(data + off), std::min(segment, len - off)};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to.get());
      msgs[n].msg_hdr.msg_namelen = to.len;
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
    }
    unsigned sent = 0;
    while (sent < n) {
      const int r = ::sendmmsg(socket_.native_handle(), msgs.data() + sent, n - sent, MSG_DONTWAIT);
      if (r > 0) {
        if (n - sent > 1) io_counters.message_sends.fetch_add(1, std::memory_order_relaxed);
        sent += static_cast<unsigned>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && errno == EMSGSIZE) {
        ++sent;  // a packet too large for the path (a size probe) is lost alone
      } else {
        return;  // a full send buffer drops the rest, as the network would
      }
    }
  }
}

}  // namespace p2p::internal
