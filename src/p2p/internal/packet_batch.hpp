// Packets of one connection gathered for the kernel, and the datagrams of one received
// buffer. Private to the p2p library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "p2p/internal/packet_seal.hpp"
#include "p2p/internal/quic_conn.hpp"

namespace p2p::internal {

// Where a batch goes: the endpoint's socket.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Sends `len` bytes of packets of `segment` bytes each (the last may be shorter) to
  // one address.
  virtual void send_packets(const RawAddr& to, const std::uint8_t* data, std::size_t len,
                            std::size_t segment) = 0;
  // The same for the first `len` bytes of `buffer`, which a path that queues its packets
  // may take over, leaving a buffer of the same size in its place: they are then sent
  // from where they were written.
  virtual void send_batch(const RawAddr& to, base::Bytes& buffer, std::size_t len, std::size_t segment) {
    send_packets(to, buffer.data(), len, segment);
  }
  // The same for packets whose sealing is still to be done (`seals`): a path that queues
  // the batch for another thread may take the seals with it and apply them there; any
  // other applies them first. A batch whose sealing fails does not leave.
  virtual void send_sealed(const RawAddr& to, base::Bytes& buffer, std::size_t len, std::size_t segment,
                           SealList& seals) {
    if (seals.apply_here(buffer.data())) send_batch(to, buffer, len, segment);
  }
  // How many packets of `segment` bytes one send_packets call takes at most.
  virtual std::size_t max_batch(std::size_t segment) const = 0;
};

// Packets written one after the other into one buffer: those of one size to one
// address leave together (one system call); a shorter one ends the batch, a longer one
// or another address starts a new one.
class PacketBatch {
 public:
  // `max_packet`: the most any packet written at next() may take. `seals`: where the
  // packets' recorded sealing steps wait until their batch leaves (a connection's, reused
  // from batch to batch; none when every packet comes sealed).
  PacketBatch(PacketSink& sink, base::Bytes& buffer, std::size_t max_packet, SealList* seals = nullptr);

  // Where the next packet is to be written; room for `max_packet` bytes.
  std::uint8_t* next() { return buffer_.data() + len_; }

  // The packet just written at next() is `size` bytes long, for `to`.
  void add(const RawAddr& to, std::size_t size);
  // The same for a packet whose sealing steps were recorded (offsets from its start);
  // `written` is emptied. Only for a batch made with `seals`.
  void add(const RawAddr& to, std::size_t size, std::vector<PendingSeal>& written);
  void send();

 private:
  PacketSink& sink_;
  base::Bytes& buffer_;
  std::size_t max_packet_;
  std::size_t max_count_ = 1;
  std::size_t len_ = 0;
  std::size_t count_ = 0;
  std::size_t segment_ = 0;
  RawAddr to_;
  SealList* seals_;  // of the packets in the buffer, offsets into it
};

// Calls `f(data, len)` for each datagram of a received buffer of `total` bytes: with
// receive offload (GRO) the kernel joins datagrams of one size, `segment` bytes each
// but the last, which may be shorter; `segment` 0 means the buffer is one datagram.
template <class F>
void for_each_datagram(const std::uint8_t* data, std::size_t total, std::size_t segment, F&& f) {
  if (segment == 0 || segment > total) segment = total;
  for (std::size_t off = 0; off < total; off += segment) f(data + off, std::min(segment, total - off));
}

}  // namespace p2p::internal
