/*
 * Builds the display text: "timed out" becomes "p2p transport error: timed out".
 */
#include "p2p/transport_error.hpp"

namespace p2p {

std::string TransportError::display() const {
  std::string out(kLayerName);
  out += " transport error: ";
  out += text;
  return out;
}

}  // namespace p2p
