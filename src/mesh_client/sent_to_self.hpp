// The frames that one client sent to its own id (notes to self). The node hands such a frame to every
// device of the identity, the sending one included; the sender already shows its own copy, so the
// frame that comes back through its inbox has to be known as its own. Only this client's record
// answers for it: another device of the identity draws gram ids from a counter of its own and may
// use the same numbers, so a frame is known by its kind, gram id, time, receiver and payload checksum
// together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "mesh/records.hpp"

namespace mesh_client {

// Frames remembered at most (the oldest are forgotten first).
inline constexpr std::size_t kKeptSentToSelf = 1000;

class SentToSelf {
 public:
  explicit SentToSelf(std::size_t kept = kKeptSentToSelf) : kept_(kept) {}

  // `gram` goes out from this client.
  void record(const mesh::Gram& gram);
  // Whether `gram` is a copy of a frame recorded here.
  bool sent_here(const mesh::Gram& gram) const;

 private:
  using Key = std::tuple<int, std::uint64_t, std::uint64_t, std::string, std::string>;
  static Key key_of(const mesh::Gram& gram);

  const std::size_t kept_;
  mutable std::mutex sent_lock_;  // guards sent_ and order_
  std::set<Key> sent_;
  std::deque<Key> order_;
};

}  // namespace mesh_client
