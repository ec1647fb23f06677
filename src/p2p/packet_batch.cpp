#include "p2p/internal/packet_batch.hpp"

#include <algorithm>
#include <cstring>

#include "p2p/internal/endpoint_core.hpp"

namespace p2p::internal {

PacketBatch::PacketBatch(EndpointCore& endpoint, base::Bytes& buffer, std::size_t max_packet)
    : endpoint_(endpoint),
      buffer_(buffer),
      max_count_(std::min(endpoint.max_batch(), buffer.size() / max_packet)) {}

void PacketBatch::add(const RawAddr& to, std::size_t size) {
  const bool same_path = to.len == to_.len && std::memcmp(&to.storage, &to_.storage, to.len) == 0;
  if (count_ > 0 && (!same_path || size > segment_)) {
    const std::size_t at = len_;
    send();
    std::memmove(buffer_.data(), buffer_.data() + at, size);
  }
  if (count_ == 0) {
    to_ = to;
    segment_ = size;
  }
  len_ += size;
  ++count_;
  if (size < segment_ || count_ >= max_count_) send();
}

void PacketBatch::send() {
  if (len_ > 0) endpoint_.send_packets(to_, buffer_.data(), len_, segment_);
  len_ = count_ = segment_ = 0;
}

}  // namespace p2p::internal
