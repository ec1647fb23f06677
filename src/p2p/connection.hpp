// A QUIC connection to another endpoint, and its streams. Handles are cheap to copy
// (connections) or move (streams) and safe to use from any task of the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "p2p/close_reason.hpp"
#include "p2p/node_id.hpp"
#include "p2p/socket_addr.hpp"

namespace p2p {

namespace internal {
struct ConnOwner;
}

// The sending half of a stream. Letting it go without finish() resets the stream,
// so that the peer never takes a cut-off message for a whole one.
class SendStream {
 public:
  SendStream(SendStream&& other) noexcept;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  std::int64_t id() const { return id_; }
  // Hands every byte of `data` to the connection; waits while flow control and the
  // congestion window hold the stream back. `data` must stay valid until the call
  // completes; the bytes are taken in before it does, even when it is cancelled.
  boost::asio::awaitable<base::Status> write_all(base::ByteView data);
  // The same for bytes the stream takes over: they are sent from where they are, with no
  // copy, and freed once the peer has acknowledged them.
  boost::asio::awaitable<base::Status> write_all(base::Bytes&& data);
  // Ends the stream after the bytes written so far. Fails when the stream was already
  // finished or reset.
  base::Status finish();
  // Abandons the stream; the peer sees the code.
  void reset(std::uint64_t code);

 private:
  friend class Connection;
  SendStream(std::shared_ptr<internal::ConnOwner> owner, std::int64_t id);
  void release();

  std::shared_ptr<internal::ConnOwner> owner_;
  std::int64_t id_ = -1;
  bool ended_ = false;
};

// One length-prefixed message as read_prefixed found it.
struct PrefixedMessage {
  std::uint32_t length = 0;  // as announced by the 4-byte big-endian prefix
  bool over_limit = false;   // longer than allowed: the body was not read
  base::Bytes body;
};

// The receiving half of a stream. Letting it go before the end asks the peer to stop.
class RecvStream {
 public:
  RecvStream(RecvStream&& other) noexcept;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  std::int64_t id() const { return id_; }
  // Exactly `n` bytes; fails when the stream ends or is reset first.
  boost::asio::awaitable<base::Result<base::Bytes>> read_exact(std::size_t n);
  // A 4-byte big-endian length, then that many bytes, and nothing after them: the same
  // bytes and errors as read_exact(4) and read_exact(length), taken in one step when
  // they are all here. A length over `limit` is answered with over_limit set, before
  // any byte of the body is read.
  boost::asio::awaitable<base::Result<PrefixedMessage>> read_prefixed(std::size_t limit);
  // Asks the peer to stop sending; what arrives later is dropped.
  void stop(std::uint64_t code);

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<internal::ConnOwner> owner, std::int64_t id);
  void release();

  std::shared_ptr<internal::ConnOwner> owner_;
  std::int64_t id_ = -1;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// The path that a connection's packets take.
struct ConnectionPath {
  bool relayed = false;
  SocketAddr direct;      // the peer's address, when not relayed
  std::string relay_url;  // the relay server, when relayed
};

// The connection stays open while any handle to it (or to one of its streams)
// exists; when the last one goes, it is closed with code 0.
class Connection {
 public:
  // The peer's Ed25519 public key, checked in the handshake.
  const NodeId& remote_node_id() const;
  // Where the peer's packets came from when the connection was set up.
  SocketAddr remote_address() const;
  // The application protocol the connection speaks.
  const std::string& alpn() const;
  // The path its packets take now: direct or through a relay.
  ConnectionPath path() const;

  boost::asio::awaitable<base::Result<BiStream>> open_bi();
  boost::asio::awaitable<base::Result<SendStream>> open_uni();
  boost::asio::awaitable<base::Result<BiStream>> accept_bi();
  boost::asio::awaitable<base::Result<RecvStream>> accept_uni();

  // Closes with an application code and reason (at most 1000 bytes are sent). The
  // peer sees both in its close reason.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended, by either side, by a time-out or because
  // its endpoint closed, and answers why.
  boost::asio::awaitable<base::Result<CloseReason>> closed();
  // Why the connection ended; nothing while it is open.
  std::optional<CloseReason> close_reason() const;

  // Test support: the sender's congestion state at this moment.
  struct FlowSample {
    std::uint64_t bytes_in_flight = 0;  // sent and not yet acknowledged
    std::uint64_t cwnd = 0;             // the congestion window
    std::uint64_t send_credit = 0;      // what the peer's connection window still allows
    std::uint64_t smoothed_rtt_us = 0;
    std::uint64_t held_send_bytes = 0;  // of the streams' send buffers, kept for the QUIC layer
    std::uint64_t probe_timeouts = 0;   // in a row, with nothing acknowledged in between
  };
  boost::asio::awaitable<FlowSample> testing_flow();
  // Test support: starts a key update (new packet protection keys both ways); false when
  // the QUIC library does not allow one now (the last is not yet confirmed).
  boost::asio::awaitable<bool> testing_update_keys();
  // Test support: the next `times` key updates happen in the middle of flushes, each as soon
  // as the QUIC library allows one, while a batch of packets sealed with the old key still
  // waits to leave (as when the library updates a key that has sealed all it may). True once
  // asked.
  boost::asio::awaitable<bool> testing_update_keys_within_flushes(std::uint32_t times);
  // Test support: how many of those have happened; any thread.
  std::uint32_t testing_keys_updated_within_flushes() const;
  // Test support: the key sets the QUIC library has made for a next key phase: one once the
  // handshake is confirmed, then one more a little after each key update, the library's own (it
  // updates the keys once they have sealed as many packets as their cipher may) or the peer's (a
  // next update can begin only once it is made). Once settled, the key updates seen are one
  // fewer. Any thread.
  std::uint32_t testing_key_sets_made() const;

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<internal::ConnOwner> owner);

  std::shared_ptr<internal::ConnOwner> owner_;
};

}  // namespace p2p
