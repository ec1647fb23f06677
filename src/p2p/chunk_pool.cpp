/*
 * Recycles byte buffers of one capacity, so that cutting data into chunks need not allocate each
 * time. Buffers go out through take and fill and come back through give; the mutex guards the idle
 * list, not the copying.
 */
#include "p2p/internal/chunk_pool.hpp"

#include <algorithm>
#include <utility>

namespace p2p::internal {

base::Bytes ChunkPool::take() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      base::Bytes chunk = std::move(idle_.back());
      idle_.pop_back();
      return chunk;
    }
  }
  base::Bytes chunk;
  chunk.reserve(kChunkSize);
  return chunk;
}

void ChunkPool::give(base::Bytes&& chunk) {
  base::Bytes taken = std::move(chunk);
  chunk.clear();
  // A buffer that grew, or was moved from, no longer has the pool's capacity and is freed instead
  // of kept.
  if (taken.capacity() != kChunkSize) return;
  taken.clear();
  std::lock_guard lock(idle_mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(taken));
}

std::vector<base::Bytes> ChunkPool::fill(base::ByteView data) {
  std::vector<base::Bytes> out;
  // Rounds up: kChunkSize + 1 bytes need two chunks.
  out.reserve((data.size() + kChunkSize - 1) / kChunkSize);
  while (!data.empty()) {
    base::Bytes chunk = take();
    const std::size_t n = std::min(data.size(), kChunkSize);
    chunk.insert(chunk.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace p2p::internal
