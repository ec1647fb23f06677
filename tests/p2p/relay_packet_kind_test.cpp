#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "p2p/relay_protocol.hpp"

namespace {

using p2p::relay::PacketKind;

base::Bytes bytes_of(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// A packet through the relay is an endpoint's own message only when it carries the whole
// tag: QUIC short-header packets whose fixed bit the sender cleared start with a zero
// byte as well, and must reach the connection.
TEST(RelayPacketKind, OnlyAWholeTagMakesAnEndpointMessage) {
  struct Case {
    std::string name;
    base::Bytes packet;
    PacketKind kind;
  };
  base::Bytes greased(1068, 0x5a);
  greased[0] = 0x00;  // short header, fixed bit cleared, key phase and number bits zero
  base::Bytes greased_low(1068, 0x11);
  greased_low[0] = 0x1f;
  base::Bytes quic(1068, 0x33);
  quic[0] = 0x43;
  base::Bytes ack_only(40, 0x7e);
  ack_only[0] = 0x00;
  const std::vector<Case> cases = {
      {"call-me with its body", bytes_of(std::string("\0tvcm\1record", 12)), PacketKind::CallMe},
      {"bare call-me tag", bytes_of(p2p::relay::kCallMeTag), PacketKind::CallMe},
      {"punch with a node id", bytes_of(std::string("\0tvpn", 5) + std::string(32, 'n')), PacketKind::Punch},
      {"greased QUIC packet", greased, PacketKind::Quic},
      {"greased ack-only packet", ack_only, PacketKind::Quic},
      {"greased, low bits set", greased_low, PacketKind::Quic},
      {"QUIC packet with the fixed bit", quic, PacketKind::Quic},
      {"tag cut short", bytes_of(std::string("\0tvc", 4)), PacketKind::Quic},
      {"tag with one byte off", bytes_of(std::string("\0tvcn", 5)), PacketKind::Quic},
      {"a zero byte alone", base::Bytes{0x00}, PacketKind::Quic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p2p::relay::packet_kind(c.packet), c.kind) << c.name;
  }
}

}  // namespace
