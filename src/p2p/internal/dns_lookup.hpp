// Looking node address records up in DNS: TXT records under a name made from the node id
// and the DNS origin, read through c-ares on the runtime. Private to the p2p library.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "p2p/address_record.hpp"

namespace p2p::internal {

// One try at one server, and how many tries: a dead DNS server costs no more than this.
inline constexpr std::chrono::milliseconds kDnsTryTimeout = std::chrono::milliseconds(1500);
inline constexpr int kDnsTries = 2;

// Asks for the TXT records of `id` under `origin` and answers the first one that holds a
// record signed by `id` (the size bound, form, id and signature checked). `servers` are
// "ip:port" texts; empty: the system's. Cancelling the wait ends the query.
boost::asio::awaitable<std::optional<AddressRecord>> dns_lookup(NodeId id, std::string origin,
                                                                std::vector<std::string> servers);

}  // namespace p2p::internal
