// What the fake node's sources share.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "p2p/node_id.hpp"

namespace fakes::fake_home_node_detail {

// How long a frame for a client that is not (yet) connected waits for it: 50 × 20 ms.
inline constexpr int kArrivalPolls = 50;
inline constexpr std::chrono::milliseconds kArrivalPoll{20};

inline p2p::NodeId id_of(const std::string& bytes) {
  p2p::NodeId id{};
  if (bytes.size() == id.size()) std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

}  // namespace fakes::fake_home_node_detail
