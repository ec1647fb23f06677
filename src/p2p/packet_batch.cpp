#include "p2p/internal/packet_batch.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace p2p::internal {

PacketBatch::PacketBatch(PacketSink& sink, base::Bytes& buffer, std::size_t max_packet, SealList* seals)
    : sink_(sink), buffer_(buffer), max_packet_(std::max<std::size_t>(max_packet, 1)), seals_(seals) {
  if (seals_) seals_->seals.clear();
}

void PacketBatch::add(const RawAddr& to, std::size_t size) {
  std::vector<PendingSeal> none;
  add(to, size, none);
}

void PacketBatch::add(const RawAddr& to, std::size_t size, std::vector<PendingSeal>& written) {
  const bool same_path = to.len == to_.len && std::memcmp(&to.storage, &to_.storage, to.len) == 0;
  if (count_ > 0 && (!same_path || size > segment_)) {
    // The sink may take the buffer (and free it on another thread): the packet written after
    // the batch is kept aside first, then put at the start of whichever buffer comes back.
    const std::uint8_t* written = buffer_.data() + len_;
    const std::vector<std::uint8_t> pending(written, written + size);
    send();
    std::memcpy(buffer_.data(), pending.data(), size);
  }
  if (count_ == 0) {
    to_ = to;
    segment_ = size;
    // Room stays for one more packet of the largest size after each but the last.
    max_count_ = std::clamp<std::size_t>(std::min(sink_.max_batch(size), buffer_.size() / max_packet_), 1,
                                         buffer_.size());
  }
  // The packet's seals count from where it now starts in the buffer.
  if (!written.empty()) {
    for (auto& seal : written) {
      seal.offset += static_cast<std::uint32_t>(len_);
      seals_->seals.push_back(std::move(seal));
    }
    written.clear();
  }
  len_ += size;
  ++count_;
  if (size < segment_ || count_ >= max_count_) send();
}

void PacketBatch::send() {
  if (len_ > 0) {
    if (seals_ == nullptr || seals_->empty()) {
      sink_.send_batch(to_, buffer_, len_, segment_);
    } else {
      sink_.send_sealed(to_, buffer_, len_, segment_, *seals_);
    }
  }
  if (seals_) seals_->seals.clear();  // applied, or taken along by the sink
  len_ = count_ = segment_ = 0;
}

}  // namespace p2p::internal
