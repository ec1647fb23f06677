// Why a connection ended.
#pragma once

#include <cstdint>
#include <string>

namespace p2p {

struct CloseReason {
  enum class Kind {
    ClosedByPeer,         // the peer closed it with an application code and reason
    ClosedLocally,        // this side closed it with an application code and reason
    PeerTransportError,   // the peer ended it for a protocol or handshake failure
    LocalTransportError,  // this side ended it for a protocol or handshake failure
    TimedOut,             // nothing arrived within the idle time-out
    EndpointClosed,       // the local endpoint was closed
  };

  Kind kind = Kind::ClosedLocally;
  std::uint64_t code = 0;
  // The reason text: the application's, or this layer's description of a failure.
  std::string reason;

  // A text for people; it contains `reason` unchanged.
  std::string display() const;
  bool operator==(const CloseReason&) const = default;
};

}  // namespace p2p
