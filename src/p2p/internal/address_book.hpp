// Where nodes were last reached: node id to their last good socket addresses, so that
// a dial by id alone finds a node this endpoint has met before. Private to p2p.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "p2p/node_id.hpp"
#include "p2p/socket_addr.hpp"

namespace p2p::internal {

class AddressBook {
 public:
  static constexpr std::size_t kAddressesPerNode = 4;
  static constexpr std::size_t kMaxNodes = 1024;

  // `addr` worked for `node` just now: it goes first.
  void record(const NodeId& node, const SocketAddr& addr);
  // Most recent first.
  std::vector<SocketAddr> lookup(const NodeId& node) const;

 private:
  struct Entry {
    std::vector<SocketAddr> addrs;
    std::uint64_t last_used = 0;
  };
  std::map<NodeId, Entry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace p2p::internal
