// Packets of one connection gathered for the kernel. Private to the p2p library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "p2p/internal/quic_conn.hpp"

namespace p2p::internal {

class EndpointCore;

// Packets written one after the other into one buffer: those of one size to one
// address leave together (GSO); a shorter one ends the batch, a longer one or another
// address starts a new one.
class PacketBatch {
 public:
  PacketBatch(EndpointCore& endpoint, base::Bytes& buffer, std::size_t max_packet);

  // Where the next packet is to be written.
  std::uint8_t* next() { return buffer_.data() + len_; }

  // The packet just written at next() is `size` bytes long, for `to`.
  void add(const RawAddr& to, std::size_t size);
  void send();

 private:
  EndpointCore& endpoint_;
  base::Bytes& buffer_;
  std::size_t max_count_;
  std::size_t len_ = 0;
  std::size_t count_ = 0;
  std::size_t segment_ = 0;
  RawAddr to_;
};

}  // namespace p2p::internal
