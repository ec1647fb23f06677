#include "p2p/internal/address_book.hpp"

#include <algorithm>

namespace p2p::internal {

void AddressBook::record(const NodeId& node, const SocketAddr& addr) {
  auto& entry = entries_[node];
  entry.last_used = ++clock_;
  std::erase(entry.addrs, addr);
  entry.addrs.insert(entry.addrs.begin(), addr);
  if (entry.addrs.size() > kAddressesPerNode) entry.addrs.resize(kAddressesPerNode);
  if (entries_.size() > kMaxNodes) {
    auto oldest = std::ranges::min_element(entries_, {}, [](const auto& kv) { return kv.second.last_used; });
    entries_.erase(oldest);
  }
}

std::vector<SocketAddr> AddressBook::lookup(const NodeId& node) const {
  auto it = entries_.find(node);
  return it == entries_.end() ? std::vector<SocketAddr>{} : it->second.addrs;
}

}  // namespace p2p::internal
