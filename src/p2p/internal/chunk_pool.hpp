// Buffers of one size that a connection reuses for the bytes of its streams, so that
// moving megabytes does not cost an allocation (and fresh pages) for every write and
// every read. Any thread: writers fill buffers on their own thread. Private to the p2p
// library.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/bytes.hpp"

namespace p2p::internal {

class ChunkPool {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;
  // Buffers kept for reuse; more than this go back to the allocator.
  static constexpr std::size_t kMaxIdle = 64;

  ChunkPool() = default;
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // An empty buffer with room for kChunkSize bytes.
  base::Bytes take();
  // Takes `chunk` back for reuse if it is one of ours; it is left empty either way.
  void give(base::Bytes&& chunk);
  // `data` copied into buffers of the pool, each full but the last.
  std::vector<base::Bytes> fill(base::ByteView data);

 private:
  std::mutex idle_mutex_;  // guards idle_
  std::vector<base::Bytes> idle_;
};

}  // namespace p2p::internal
