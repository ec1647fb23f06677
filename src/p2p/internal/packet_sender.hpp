// Batches of packets that leave through the endpoint's UDP socket from a thread of their
// own. Private to the p2p library.
//
// The strand writes and encrypts the packets; in a bulk transfer the system calls that
// hand them to the kernel (one per batch of up to 64 packets) took a sixth of its time, and
// on loopback also the kernel's delivery to the receiving socket. A large batch's buffer is
// handed over and sent from here while the strand writes the next one. A small batch (an
// answer, an acknowledgement) leaves at once from the strand when nothing waits before it:
// a round trip never waits for this thread, and packets leave in the order written.
//
// A batch may come with its packets' sealing still to be done (packet_seal.hpp): a batch
// handed over is sealed here, just before it leaves; one sent at once is sealed first on
// the strand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "p2p/internal/packet_seal.hpp"
#include "p2p/internal/quic_conn.hpp"

namespace p2p::internal {

class PacketSender {
 public:
  // The system calls for `len` bytes of packets of `segment` bytes each to one address;
  // called on the strand or on the sender's thread, never on both at once.
  using SendFn =
      std::function<void(const RawAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment)>;

  // Batches of at least this many bytes are handed over.
  static constexpr std::size_t kHandOverBytes = 16 * 1024;
  // Batches waiting for the thread; more are dropped, as a full send buffer drops them.
  static constexpr std::size_t kMaxQueued = 64;
  // Spare buffers always kept once the queue has emptied; more stay only while the spells of
  // sending use them (see run()).
  static constexpr std::size_t kIdleSpares = 2;

  explicit PacketSender(SendFn send);
  ~PacketSender();
  PacketSender(const PacketSender&) = delete;
  PacketSender& operator=(const PacketSender&) = delete;

  // The calls below are made on the endpoint's strand, one at a time: only it adds
  // batches, so a batch sent at once cannot overtake one handed over before it.
  //
  // Sends `len` bytes of packets at `data`; copied when they have to wait.
  void send(const RawAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment);
  // The same for the first `len` bytes of `buffer`; a batch handed over takes the buffer,
  // and `buffer` is given one of the same size in exchange.
  void send_batch(const RawAddr& to, base::Bytes& buffer, std::size_t len, std::size_t segment);
  // The same for packets whose sealing is still to be done: a batch handed over takes the
  // seals along (and counts them on their tracker until applied or dropped); one sent at once
  // is sealed first. A batch whose sealing fails does not leave.
  void send_batch(const RawAddr& to, base::Bytes& buffer, std::size_t len, std::size_t segment,
                  SealList& seals);
  // Sends what waits, then ends the thread; later sends leave at once from the caller.
  // Waits for the batches queued (each a non-blocking system call or two).
  void stop();
  // Batches sent from the sender's thread so far; any thread.
  std::uint64_t handed_over() const;
  // Batches of at least `bytes` are handed over from now on (kHandOverBytes until then); any thread.
  void testing_set_hand_over_bytes(std::size_t bytes);
  // Buffers of sent batches kept for the next ones; any thread.
  std::size_t spare_buffers() const;

 private:
  struct Batch {
    RawAddr to;
    base::Bytes buffer;
    std::size_t len = 0;
    std::size_t segment = 0;
    SealList seals;  // applied on the thread just before the batch leaves
  };
  // Under queue_mutex_: nothing waits and the thread is in no system call, so a batch may
  // leave from the strand now.
  bool idle() const { return queue_.empty() && !sending_; }
  // Under queue_mutex_: a buffer of `size` bytes, reused where one is spare.
  base::Bytes take_buffer(std::size_t size);
  void queue(Batch batch);
  // A batch that will not leave: its seals no longer count.
  static void drop(Batch& batch);
  void run();

  SendFn send_;
  mutable std::mutex queue_mutex_;  // guards the fields below it
  std::condition_variable queued_;
  std::deque<Batch> queue_;
  std::vector<base::Bytes> spare_;  // sent batches' buffers, for the next ones
  // The fewest spares there were since the queue last emptied: those the spell never needed.
  std::size_t unused_spares_ = 0;
  bool sending_ = false;  // the thread is in its system calls
  bool stopped_ = false;
  std::size_t hand_over_bytes_ = kHandOverBytes;
  std::uint64_t handed_over_ = 0;
  std::thread thread_;  // started with the first batch handed over
};

}  // namespace p2p::internal
