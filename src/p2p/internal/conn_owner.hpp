// What the public handles of one connection share. Private to the p2p library.
#pragma once

#include <memory>

#include "p2p/internal/quic_conn.hpp"

namespace p2p::internal {

// Held by every Connection, SendStream and RecvStream of one connection; when the last
// of them goes, the connection is closed with code 0.
struct ConnOwner {
  explicit ConnOwner(std::shared_ptr<QuicConn> c) : conn(std::move(c)) {}
  ~ConnOwner();
  ConnOwner(const ConnOwner&) = delete;
  ConnOwner& operator=(const ConnOwner&) = delete;

  std::shared_ptr<QuicConn> conn;
};

}  // namespace p2p::internal
