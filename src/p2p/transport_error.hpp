// The error of the peer-to-peer transport layer.
#pragma once

#include <string>
#include <string_view>

namespace p2p {

// The layer's short name, shown at the head of every transport error.
inline constexpr std::string_view kLayerName = "p2p";

// One text; shown behind the fixed prefix "<layer name> transport error: ".
struct TransportError {
  std::string text;

  std::string display() const;
  bool operator==(const TransportError&) const = default;
};

}  // namespace p2p
