// An endpoint's connection to one relay server: it connects (TLS, WebSocket), proves the
// endpoint's key by signing the relay's challenge, then carries packets both ways. It
// connects again after a failure, waiting longer each time up to a bound. Everything runs
// on the endpoint's strand. Private to the p2p library.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/relay_protocol.hpp"

namespace net {
class WsConnection;
}

namespace p2p::internal {

// Connecting (TCP, TLS, the upgrade) and proving the key: each bounded by this.
inline constexpr std::chrono::milliseconds kRelayConnectTimeout = std::chrono::seconds(10);
// A relay that answers no ping within this long is given up and connected again.
inline constexpr std::chrono::milliseconds kRelayIdleTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kRelayRetryFirst = std::chrono::milliseconds(500);
inline constexpr std::chrono::milliseconds kRelayRetryMax = std::chrono::seconds(10);
// Messages waiting to go to the relay; more are dropped, as a full link drops packets.
inline constexpr std::size_t kRelayQueueMessages = 4096;
inline constexpr std::size_t kRelayQueueBytes = 16u << 20;

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // Called on the strand for each Recv or PeerGone message.
  using OnMessage = std::function<void(const relay::PacketsMessage&)>;

  RelayClient(boost::asio::any_io_executor strand, std::string url, crypto::Ed25519KeyPair key,
              OnMessage on_message);
  ~RelayClient();

  void start();
  void stop();
  const std::string& url() const { return url_; }
  // The key is proven and packets flow.
  bool ready() const { return ready_; }
  // Queues packets for the node `to`: `data` cut every `segment` bytes. They join the last
  // waiting Send message when it goes to the same node and has room, else start one. They
  // are dropped when the queue is full. Packets queued while the relay is not connected
  // wait for it, within the same bound.
  void send_packets(const NodeId& to, base::ByteView data, std::size_t segment);

 private:
  boost::asio::awaitable<void> run(std::shared_ptr<RelayClient> self);
  // One connection, from dialling to its end.
  boost::asio::awaitable<void> session(std::shared_ptr<net::WsConnection> ws);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<RelayClient> self,
                                          std::shared_ptr<net::WsConnection> ws);
  // A message buffer, reused once written: a busy link allocates nothing per message.
  base::Bytes take_buffer(std::size_t size);
  void recycle(base::Bytes buffer);

  boost::asio::any_io_executor strand_;
  std::string url_;
  crypto::Ed25519KeyPair key_;
  OnMessage on_message_;
  bool stopped_ = false;
  bool ready_ = false;
  std::shared_ptr<net::WsConnection> ws_;
  std::deque<base::Bytes> queue_;
  std::size_t queued_bytes_ = 0;
  std::vector<base::Bytes> spare_;   // written messages' buffers, for the next ones
  bool writer_waiting_ = false;      // the writer waits on wake_ for queued messages
  boost::asio::steady_timer wake_;   // the writer waits on it for queued messages
  boost::asio::steady_timer retry_;  // the pause before connecting again
  boost::asio::steady_timer guard_;  // ends a connection that does not prove the key in time
};

}  // namespace p2p::internal
