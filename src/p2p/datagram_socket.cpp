/*
 * Receives UDP datagrams in batches through recvmmsg and tells Asio's reactor how each attempt
 * went. The constructor ties every message header to its part of one shared buffer, so receive()
 * has to restore just the lengths before a call. receive_status() runs receive() for the reactor,
 * and segment() then gives the size at which a received buffer is to be cut into datagrams.
 */
#include "p2p/internal/datagram_socket.hpp"

#include <netinet/udp.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <cerrno>
#include <cstring>

namespace p2p::internal {

DatagramBatch::DatagramBatch() : buffer_(kMessages * kBufferSize) {
  for (unsigned i = 0; i < kMessages; ++i) {
    slots_[i].iov = {buffer_.data() + i * kBufferSize, kBufferSize};
    auto& h = msgs_[i].msg_hdr;
    h.msg_name = slots_[i].from.get();
    h.msg_iov = &slots_[i].iov;
    h.msg_iovlen = 1;
    h.msg_control = slots_[i].control;
  }
}

int DatagramBatch::receive(int fd) {
  for (unsigned i = 0; i < kMessages; ++i) {
    // The kernel shortens these to what it wrote.
    msgs_[i].msg_hdr.msg_namelen = sizeof(slots_[i].from.storage);
    msgs_[i].msg_hdr.msg_controllen = sizeof(slots_[i].control);
  }
  // Set before the datagrams leave the socket: whoever finds the socket empty and this clear
  // knows that nothing is on its way to the connections.
  unread_.store(true);
  const int count = ::recvmmsg(fd, msgs_.data(), kMessages, MSG_DONTWAIT, nullptr);
  count_ = count < 0 ? 0 : count;
  if (count_ == 0) unread_.store(false);
  for (int i = 0; i < count_; ++i) slots_[i].from.len = msgs_[i].msg_hdr.msg_namelen;
  return count;
}

// Gives 0 when the kernel joined nothing. With a size of 1200, a buffer of 3000 bytes holds
// datagrams of 1200, 1200 and 600.
std::size_t DatagramBatch::segment(int i) const {
  auto& h = const_cast<msghdr&>(msgs_[i].msg_hdr);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
      if (size > 0) return static_cast<std::size_t>(size);
    }
  }
  return 0;
}

namespace datagram_socket_detail {

boost::asio::detail::reactor_op::status receive_status(DatagramBatch& batch, int fd) {
  using Op = boost::asio::detail::reactor_op;
  if (batch.receive(fd) < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Op::not_done : Op::done;
  // A full batch may have left datagrams in the socket, while a short one emptied it, so the
  // reactor can wait for new readiness instead of trying again.
  return batch.full() ? Op::done : Op::done_and_exhausted;
}

}  // namespace datagram_socket_detail

DatagramSocket::DatagramSocket(const boost::asio::any_io_executor& executor)
    : boost::asio::ip::udp::socket(executor),
      reactor_(boost::asio::use_service<boost::asio::detail::reactor>(
          boost::asio::query(executor, boost::asio::execution::context))) {}

}  // namespace p2p::internal
