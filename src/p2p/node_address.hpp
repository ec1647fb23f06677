// The address of a node: its id and the transport addresses it may be reached at,
// with the two text forms (64 hex digits, or the JSON object).
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "p2p/node_id.hpp"
#include "p2p/socket_addr.hpp"
#include "p2p/transport_error.hpp"

namespace p2p {

struct RelayUrl {
  std::string url;
  auto operator<=>(const RelayUrl&) const = default;
};

// A transport of the application's own kind: an id and a block of data.
struct CustomAddr {
  std::uint64_t id = 0;
  base::Bytes data;
  auto operator<=>(const CustomAddr&) const = default;
};

using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

struct NodeAddress {
  NodeId node_id{};
  std::set<TransportAddr> addrs;

  // The direct IP socket addresses among `addrs`, in set order.
  std::vector<SocketAddr> direct_addresses() const;
  bool operator==(const NodeAddress&) const = default;
};

// The address of the node whose public key is `key`, with no transport addresses.
// Fails with the key parser's message when the bytes are not a public key.
std::expected<NodeAddress, TransportError> node_address_from_id(
    std::span<const std::uint8_t, kNodeIdSize> key);

// Reads the JSON form {"id": "<64 hex>", "addrs": [{"Relay": url} | {"Ip": "addr:port"} |
// {"Custom": {"id": n, "data": "<hex>"}}, ...]}. The whole text must be that one value.
std::expected<NodeAddress, TransportError> node_address_from_json(std::string_view text);

// The JSON form that node_address_from_json reads.
std::string node_address_to_json(const NodeAddress& address);

// The key parser's message for bytes that are not an Ed25519 public key.
std::string invalid_public_key_message();

}  // namespace p2p
