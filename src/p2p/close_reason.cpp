/*
 * Puts a CloseReason into one line for people, showing the code for application closes and fixed
 * wording or the reason text for the other kinds.
 */
#include "p2p/close_reason.hpp"

namespace p2p {

namespace close_reason_detail {

// Reason "bye" and code 7 give "closed by peer: bye (code 7)"; an empty reason gives "closed by
// peer (code 7)".
std::string with_code(std::string head, const std::string& reason, std::uint64_t code) {
  if (!reason.empty()) {
    head += ": ";
    head += reason;
  }
  head += " (code " + std::to_string(code) + ")";
  return head;
}

}  // namespace close_reason_detail

std::string CloseReason::display() const {
  using close_reason_detail::with_code;
  switch (kind) {
    case Kind::ClosedByPeer:
      return with_code("closed by peer", reason, code);
    case Kind::ClosedLocally:
      return with_code("closed locally", reason, code);
    case Kind::PeerTransportError:
      return "closed by peer: " + reason;
    case Kind::LocalTransportError:
      return reason;
    case Kind::TimedOut:
      return "timed out: nothing arrived from the peer within the idle time-out";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  // Reached only if kind holds a value outside the enumerators.
  return reason;
}

}  // namespace p2p
