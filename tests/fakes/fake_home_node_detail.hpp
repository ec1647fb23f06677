// What the fake node's sources share.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <chrono>
#include <string>

#include "fakes/fake_home_node.hpp"
#include "p2p/node_id.hpp"

namespace fakes {

// The clients' closes, in the order they came, for next_client_close().
struct FakeHomeNode::CloseFeed {
  explicit CloseFeed(boost::asio::any_io_executor executor) : channel(std::move(executor), 64) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, p2p::CloseReason)> channel;
};

}  // namespace fakes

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
