/*
 * Builds node addresses from an ed25519 public key and from JSON text, and checks both the values
 * accepted and the messages given for those refused. Keys come from fixed seeds, so every run sees
 * the same ids, and the JSON texts carry an id as the hex form of such a key. Both ways in refuse
 * an id that is no curve point, with the same message. The tests share no state and can run in any
 * order.
 */
#include "p2p/node_address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/ed25519.hpp"

namespace {

using p2p::NodeId;

// The same n gives the same key each time, so a test can call this again for the expected id
// instead of keeping the first result.
NodeId key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return crypto::Ed25519KeyPair::from_seed(seed).public_key();
}

// Ed25519 encodes y with the least significant byte first and the sign of x in the top bit of the
// last byte. Setting byte 0 alone therefore encodes the number y itself, with the sign bit clear.
NodeId small_y(std::uint8_t y) {
  NodeId k{};
  k[0] = y;
  return k;
}

TEST(NodeAddressFromId, AcceptsCurvePointsAndRefusesOthers) {
  const NodeId real = key_of(7);
  auto ok = p2p::node_address_from_id(real);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->node_id, real);
  EXPECT_TRUE(ok->addrs.empty());

  // y = 3 is on the curve; y = 2 and y = 7 have no x.
  EXPECT_TRUE(p2p::node_address_from_id(small_y(3)).has_value());
  for (std::uint8_t y : {2, 7}) {
    auto bad = p2p::node_address_from_id(small_y(y));
    // Streamed as it is, a uint8_t would print as a character, hence the int.
    ASSERT_FALSE(bad.has_value()) << int(y);
    EXPECT_EQ(bad.error().text, p2p::invalid_public_key_message());
    EXPECT_EQ(bad.error().display(), "p2p transport error: " + p2p::invalid_public_key_message());
  }
}

TEST(NodeAddressFromJson, ReadsEveryKindOfAddress) {
  const NodeId id = key_of(1);
  // The two spaces after the closing brace are part of the input: whitespace there must not count
  // as trailing characters.
  const std::string text = R"({"id":")" + p2p::node_id_hex(id) +
                           R"(","addrs":[{"Relay":"https://relay.example.org/"},{"Ip":"192.0.2.7:4433"},)"
                           R"({"Ip":"[2001:db8::1]:9"},{"Custom":{"id":5,"data":"00ff"}}]}  )";
  auto addr = p2p::node_address_from_json(text);
  ASSERT_TRUE(addr.has_value()) << addr.error().text;
  EXPECT_EQ(addr->node_id, id);
  EXPECT_EQ(addr->addrs.size(), 4u);
  EXPECT_TRUE(addr->addrs.contains(p2p::TransportAddr(p2p::RelayUrl{"https://relay.example.org/"})));
  EXPECT_TRUE(addr->addrs.contains(p2p::TransportAddr(p2p::CustomAddr{5, {0x00, 0xff}})));
  // Just the two Ip entries of the four count as direct; they are looked up by value, so their
  // order does not matter.
  const auto direct = addr->direct_addresses();
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_TRUE(std::ranges::find(direct, *p2p::SocketAddr::parse("192.0.2.7:4433")) != direct.end());
  EXPECT_TRUE(std::ranges::find(direct, *p2p::SocketAddr::parse("[2001:db8::1]:9")) != direct.end());

  // The JSON form written back reads as the same address.
  auto again = p2p::node_address_from_json(p2p::node_address_to_json(*addr));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *addr);
}

TEST(NodeAddressFromJson, IgnoresMembersItDoesNotKnowAndTakesTheLastOfARepeatedOne) {
  const std::string id = p2p::node_id_hex(key_of(1));
  // Unknown members appear at the top level, with nested values and ahead of the id, and inside
  // Custom; the last text has whitespace on both sides.
  const std::string texts[] = {
      R"({"note":[{"x":null}],"addrs":[{"Ip":"192.0.2.7:1"}],"id":")" + id + R"("})",
      R"({"id":")" + id +
          R"(","addrs":[{"Custom":{"id":1,"data":"00","more":true}}],"addrs":[{"Ip":"192.0.2.7:1"}]})",
      " \n{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"192.0.2.7:1\"}]}\r\n\t",
  };
  for (const auto& text : texts) {
    auto addr = p2p::node_address_from_json(text);
    ASSERT_TRUE(addr.has_value()) << text << " -> " << addr.error().text;
    EXPECT_EQ(addr->node_id, key_of(1));
    ASSERT_EQ(addr->direct_addresses().size(), 1u) << text;
    EXPECT_EQ(addr->direct_addresses()[0].to_string(), "192.0.2.7:1");
  }
}

TEST(NodeAddressFromJson, RefusesWhatIsNotOneAddress) {
  const std::string id = p2p::node_id_hex(key_of(1));
  struct Case {
    std::string text;
    std::string message_part;
  };
  // The id with y = 2 is 64 well-formed digits, so it gets past the check that stops "abc" and
  // fails as a curve point.
  const Case cases[] = {
      {R"({"id":")" + id + R"(","addrs":[]}x)", "trailing characters at line 1 column"},  // after the value
      {"", "EOF while parsing a value"},
      {R"({"id":")" + id + R"(","addrs":[],})", "trailing comma"},
      {"[]", "expected an object"},
      {R"({"addrs":[]})", "missing field `id`"},
      {R"({"id":")" + id + R"("})", "missing field `addrs`"},
      {R"({"id":"abc","addrs":[]})", "64 hexadecimal digits"},
      {R"({"id":")" + p2p::node_id_hex(small_y(2)) + R"(","addrs":[]})", p2p::invalid_public_key_message()},
      {R"({"id":")" + id + R"(","addrs":[{"Tcp":"x"}]})", "unknown variant `Tcp`"},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"192.0.2.7"}]})", "invalid socket address syntax"},
      {R"({"id":")" + id + R"(","addrs":[{"Relay":"not a url"}]})", "invalid URL"},
      {R"({"id":")" + id + R"(","addrs":[{"Ip":"192.0.2.7:1","Relay":"https://a/"}]})", "one member"},
  };
  for (const auto& c : cases) {
    auto r = p2p::node_address_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().text.find(c.message_part), std::string::npos) << c.text << " -> " << r.error().text;
    EXPECT_TRUE(r.error().display().starts_with("p2p transport error: "));
  }
}

TEST(SocketAddr, ParsesBothFamiliesAndRefusesTheRest) {
  EXPECT_EQ(p2p::SocketAddr::parse("127.0.0.1:80")->to_string(), "127.0.0.1:80");
  EXPECT_EQ(p2p::SocketAddr::parse("[::1]:65535")->to_string(), "[::1]:65535");
  // In turn: no port, an empty port, one above the 16-bit limit of 65535, IPv6 without brackets,
  // brackets without a port, a missing colon, a host name, and a letter after the digits.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[::1]", "[::1]80",
                          "host:80", "1.2.3.4:8x"}) {
    EXPECT_FALSE(p2p::SocketAddr::parse(bad).has_value()) << bad;
  }
}

}  // namespace
