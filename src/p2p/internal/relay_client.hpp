// An endpoint's connection to one relay server: it connects (TLS, WebSocket), proves the
// endpoint's key by signing the relay's challenge, then carries packets both ways. It
// connects again after a failure, waiting longer each time up to a bound.
//
// The connection's own work (TLS, the WebSocket's framing, the socket) runs on a thread of
// the client's own, beside the endpoint's: a relayed bulk transfer would otherwise encrypt
// every byte twice on one thread, once for QUIC and once for TLS, and each stage wait for
// the other. Packets are queued from the endpoint's strand; arriving messages are handed to
// it, a few at a time. Private to the p2p library.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/internal/notifier.hpp"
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
// Arrived messages handed to the endpoint's strand and not yet handled; the client reads
// no further until one is (the relay's TCP connection then holds back the rest).
inline constexpr int kRelayMessagesHandedOver = 4;

// What a relay client's writer found waiting behind each message it took; test support,
// written on the client's thread, read anywhere.
struct RelayWriteCounts {
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> waiting_messages{0};  // summed over the writes
  std::atomic<std::uint64_t> waiting_bytes{0};     // summed over the writes
  std::atomic<std::uint64_t> most_waiting{0};      // messages, at one write
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // Called on the strand for each Recv or PeerGone message.
  using OnMessage = std::function<void(const relay::PacketsMessage&)>;
  // Called on the client's thread when the relay has refused a connection attempt, never once
  // the client is stopped.
  using OnRefused = std::function<void()>;

  RelayClient(boost::asio::any_io_executor strand, std::string url, crypto::Ed25519KeyPair key,
              OnMessage on_message);
  ~RelayClient();

  // Starts the client's thread and its connection. start() and stop() and the calls below
  // are made on the endpoint's strand.
  void start();
  // Ends the connection; the client's thread ends once what ran on it has, and is joined
  // on the strand's runtime, which counts it as work until then (or, destroyed first, joins
  // it as it shuts down).
  void stop();
  // The same for an owner that goes where no runtime may run any longer: waits here for the
  // thread's end. Never on the client's thread.
  void stop_and_join();
  // Returns once the client's thread has ended and been joined (after stop()).
  boost::asio::awaitable<void> stopped();
  // Where the writer counts what waits behind each message; before start().
  void count_writes(std::shared_ptr<RelayWriteCounts> counts) { write_counts_ = std::move(counts); }
  // Where the client tells of the relay's refusals; before start().
  void on_refused(OnRefused on_refused) { on_refused_ = std::move(on_refused); }
  const std::string& url() const { return url_; }
  // Why the relay refused the latest connection attempt at once (nothing listens at its port,
  // its TLS handshake failed, it declined the upgrade), as "relay server unreachable: <host>:
  // <cause>"; nothing while connected, before the first attempt has ended, or when the attempt
  // only timed out. Any thread.
  std::optional<base::Error> refusal() const;
  // How many connection attempts the relay has refused so far. Any thread.
  std::uint64_t refusals() const { return refusals_.load(); }
  // A client that waits to connect again does so now. Any thread.
  void retry_now();
  // The key is proven and packets flow.
  bool ready() const { return ready_.load(); }
  // Queues packets for the node `to`: `data` cut every `segment` bytes. They join the last
  // waiting Send message when it goes to the same node and has room, else start one. They
  // are dropped when the queue is full. Packets queued while the relay is not connected
  // wait for it, within the same bound.
  void send_packets(const NodeId& to, base::ByteView data, std::size_t segment);
  // The same for the first `len` bytes of `buffer`: a large batch's buffer itself joins the
  // queue, and `buffer` is given one of the same size in exchange.
  void send_batch(const NodeId& to, base::Bytes& buffer, std::size_t len, std::size_t segment);

 private:
  // Both stops; the thread is joined on the strand's runtime, or else here.
  void stop_with(bool join_on_strand);
  boost::asio::awaitable<void> run(std::shared_ptr<RelayClient> self);
  // One connection, from dialling to its end.
  boost::asio::awaitable<void> session(std::shared_ptr<net::WsConnection> ws);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<RelayClient> self,
                                          std::shared_ptr<net::WsConnection> ws);
  // On the strand: one arrived message, then the reader may go on.
  void hand_over(base::Bytes message);
  // The client's thread and what runs there (below: "the client's thread").
  struct Worker;
  // A runtime's stopped clients whose threads it is to join.
  struct Joins;
  // Packets of one Send message in one buffer: `len` bytes, `segment` bytes each but the
  // last. A batch's buffer came from the connection that wrote the packets; the others
  // hold copies.
  struct Piece {
    base::Bytes buffer;
    std::size_t len = 0;
    std::size_t segment = 0;
    bool batch = false;
  };
  // A Send message waiting to go: the header, then each packet after its length, written
  // in one go from where the pieces hold them.
  struct Outgoing {
    base::Bytes header;   // type and node id
    base::Bytes lengths;  // two bytes per packet, in order
    std::vector<Piece> pieces;
    std::size_t size = 0;  // the message's bytes
    std::size_t held = 0;  // its share of the queue's bound
  };
  // The message that packets for `to` of `encoded` bytes (with their lengths) join: the
  // last waiting one when it goes there and has room, else a new one; nothing when the
  // queue is full. `held` is what they keep of the queue's memory bound. Under queue_mutex_.
  Outgoing* message_for(const NodeId& to, std::size_t encoded, std::size_t held);
  static void add_lengths(Outgoing& message, std::size_t len, std::size_t segment);
  // Buffers reused once written: a busy link allocates nothing per message. Under
  // queue_mutex_.
  base::Bytes take_buffer(std::size_t size);
  void recycle(Outgoing message);
  // Under queue_mutex_, once packets were queued: wakes the writer if it waits.
  void wake_writer();

  std::mutex strand_mutex_;              // guards strand_ against stop()
  boost::asio::any_io_executor strand_;  // empty once stopped
  std::string url_;
  crypto::Ed25519KeyPair key_;
  OnMessage on_message_;
  OnRefused on_refused_;
  mutable std::mutex refusal_mutex_;  // guards refusal_
  std::optional<base::Error> refusal_;
  std::atomic<std::uint64_t> refusals_{0};
  std::shared_ptr<Worker> worker_;
  boost::asio::any_io_executor io_;  // the client's thread
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ready_{false};
  std::shared_ptr<net::WsConnection> ws_;  // on the client's thread
  std::mutex queue_mutex_;                 // guards the queue and the spare buffers
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  bool writer_waits_ = false;             // the writer waits on wake_ for queued messages
  std::vector<base::Bytes> spare_;        // written copies' buffers, for the next ones
  std::vector<base::Bytes> spare_batch_;  // written batches' buffers, kept at their size
  std::vector<Outgoing> spare_messages_;  // their headers and lengths
  std::shared_ptr<RelayWriteCounts> write_counts_;
  std::atomic<int> handed_over_{0};  // arrived messages the strand has yet to handle
  // On the client's thread:
  Notifier wake_;                    // the writer waits here for queued messages
  Notifier handled_;                 // the reader waits here for the strand
  boost::asio::steady_timer retry_;  // the pause before connecting again
  boost::asio::steady_timer guard_;  // ends a connection that does not prove the key in time
};

}  // namespace p2p::internal
