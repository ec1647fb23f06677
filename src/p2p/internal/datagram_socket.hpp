// The endpoint's UDP socket, whose receive of a batch of datagrams (one recvmmsg) is an
// operation of the runtime's reactor itself. Private to the p2p library.
//
// Why not async_wait and then recvmmsg: the reactor registers each socket once,
// edge-triggered, and a plain wait re-arms that registration (epoll_ctl) every time it
// starts, since the edge it needs may have come and gone before the wait began. An
// operation that performs the receive itself is told apart: when its receive finds the
// socket drained (fewer datagrams than it had room for), the reactor knows that the next
// receive needs no look before the next edge, and starts it without any system call; a
// datagram that arrives in between raises an edge of its own, which makes the next
// receive look first. So in a run of single packets each costs the reactor's wait and
// one recvmmsg, nothing more.
//
// This builds on the reactor's internals (Boost is pinned to one release for that).
#pragma once

#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/version.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "p2p/internal/quic_conn.hpp"

#if BOOST_VERSION != 108100 || !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the datagram socket's receive operation is written for Boost 1.81's epoll reactor"
#endif

namespace p2p::internal {

// Room for one recvmmsg call: a few buffers, each of which may hold several datagrams of
// one size (receive offload). Filled in place; neither copied nor moved.
class DatagramBatch {
 public:
  static constexpr unsigned kMessages = 8;
  static constexpr std::size_t kBufferSize = 65536;

  DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // One recvmmsg on `fd` without waiting: the buffers filled (count()), or -1 with errno
  // set (count() is then 0).
  int receive(int fd);
  // From the start of a receive until its datagrams have been handed on (handed_on()): they
  // may have left the socket without having reached their connections. Any thread.
  bool holds_unread() const { return unread_.load(); }
  void handed_on() { unread_.store(false); }

  int count() const { return count_; }
  // All buffers filled: more may be waiting.
  bool full() const { return count_ == static_cast<int>(kMessages); }
  // The i-th buffer filled: who sent it, its bytes, and the size of each datagram in it
  // (0 when it is one datagram).
  const RawAddr& from(int i) const { return slots_[i].from; }
  const std::uint8_t* data(int i) const { return buffer_.data() + i * kBufferSize; }
  std::size_t size(int i) const { return msgs_[i].msg_len; }
  std::size_t segment(int i) const;

 private:
  struct Slot {
    RawAddr from;
    iovec iov{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  };
  std::vector<std::uint8_t> buffer_;
  std::array<Slot, kMessages> slots_{};
  std::array<mmsghdr, kMessages> msgs_{};
  int count_ = 0;
  std::atomic<bool> unread_{false};
};

namespace datagram_socket_detail {

// What a receive's result tells the reactor: a drained socket (a short batch) needs no
// look before its next edge; a full one may hold more; a socket with nothing waiting
// keeps the operation queued. Other errors (a kernel error report, which QUIC does not
// need) end the operation with an empty batch, as if more may be waiting.
boost::asio::detail::reactor_op::status receive_status(DatagramBatch& batch, int fd);

template <class Handler, class IoExecutor>
class ReceiveBatchOp : public boost::asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReceiveBatchOp);

  ReceiveBatchOp(int fd, DatagramBatch& batch, Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &ReceiveBatchOp::do_perform, &ReceiveBatchOp::do_complete),
        fd_(fd),
        batch_(batch),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<ReceiveBatchOp*>(base);
    return receive_status(o->batch_, o->fd_);
  }

  // As the reactor's own operations complete: the memory goes back before the handler
  // runs; without an owner (the runtime shutting down) the handler is only destroyed.
  static void do_complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                          std::size_t) {
    namespace d = boost::asio::detail;
    auto* o = static_cast<ReceiveBatchOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    d::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    d::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      d::fenced_block b(d::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  int fd_;
  DatagramBatch& batch_;
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace datagram_socket_detail

class DatagramSocket : public boost::asio::ip::udp::socket {
 public:
  explicit DatagramSocket(const boost::asio::any_io_executor& executor);

  // Receives the next batch into `batch` once datagrams wait (at once if they already
  // do); completes with void(error_code), operation_aborted when the socket closes.
  // One receive at a time; `batch` is the operation's until it completes.
  template <class Token>
  auto async_receive_batch(DatagramBatch& batch, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &batch](auto handler) { start_receive(batch, handler); }, token);
  }

 private:
  template <class Handler>
  void start_receive(DatagramBatch& batch, Handler& handler) {
    using Op = datagram_socket_detail::ReceiveBatchOp<Handler, executor_type>;
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(native_handle(), batch, handler, get_executor());
    // Speculative: the receive is tried at once unless the last one left the socket
    // drained with no edge since, and queued without re-arming the registration.
    reactor_.start_op(boost::asio::detail::reactor::read_op, native_handle(),
                      impl_.get_implementation().reactor_data_, p.p, is_continuation, true);
    p.v = p.p = nullptr;
  }

  boost::asio::detail::reactor& reactor_;
};

}  // namespace p2p::internal
