// The signed address record's binary form: what it keeps, and every way a record that
// was not made by the node it is filed under, or that does not read, is refused.
#include "p2p/address_record.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Signs address records, encodes them and reads them back under a node id the caller names. Key
// pairs come from fixed seeds, so a given number stands for the same node in each test. The first
// two tests expect the record back, whole or with its address list cut to the limit. The last one
// damages an encoded record in several ways, or files it under a different id, and expects the
// decoder to return an error.
crypto::Ed25519KeyPair key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(n);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// Sets one relay and two direct addresses, one IPv4 and one IPv6, so both address forms pass
// through the encoder.
p2p::AddressRecord sample(const crypto::Ed25519KeyPair& key) {
  p2p::AddressRecord record;
  record.node_id = key.public_key();
  record.relay_url = "https://relay.example/";
  record.direct = {p2p::SocketAddr::v4_addr({192, 0, 2, 1}, 4433),
                   *p2p::SocketAddr::parse("[2001:db8::1]:9000")};
  record.timestamp_us = 1'700'000'000'000'000;
  return record;
}

TEST(AddressRecord, RoundTripsUnderItsOwnId) {
  const auto key = key_of(1);
  const auto record = sample(key);
  const auto bytes = p2p::encode_signed_record(record, key);
  EXPECT_LE(bytes.size(), p2p::kMaxRecordSize);
  auto back = p2p::decode_signed_record(bytes, key.public_key());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, record);
  const auto address = back->to_node_address();
  EXPECT_EQ(address.node_id, key.public_key());
  // The relay counts as an address too: 1 relay + 2 direct = 3.
  EXPECT_EQ(address.addrs.size(), 3u);

  // No relay and no address at all is a record too.
  p2p::AddressRecord bare;
  bare.node_id = key.public_key();
  bare.timestamp_us = 5;
  auto bare_back = p2p::decode_signed_record(p2p::encode_signed_record(bare, key), key.public_key());
  ASSERT_TRUE(bare_back.has_value());
  EXPECT_EQ(*bare_back, bare);
}

TEST(AddressRecord, ManyAddressesStayWithinTheBound) {
  const auto key = key_of(1);
  auto record = sample(key);
  record.direct.clear();
  // The port stops at 200, which still fits the last byte of the IP, so no two entries are alike.
  for (std::uint16_t port = 1; port <= 200; ++port) {
    std::array<std::uint8_t, 16> ip{};
    ip[0] = 0x20;
    ip[15] = static_cast<std::uint8_t>(port);
    record.direct.push_back(p2p::SocketAddr::v6_addr(ip, port));
  }
  const auto bytes = p2p::encode_signed_record(record, key);
  EXPECT_LE(bytes.size(), p2p::kMaxRecordSize);
  auto back = p2p::decode_signed_record(bytes, key.public_key());
  ASSERT_TRUE(back.has_value());
  // The surplus is dropped without an error: 200 go in, kMaxRecordDirect come out, and the
  // signature holds for the shortened list.
  EXPECT_EQ(back->direct.size(), p2p::kMaxRecordDirect);
}

TEST(AddressRecord, RefusesWhatItsNodeDidNotSignOrWhatDoesNotRead) {
  const auto key = key_of(1);
  const auto other = key_of(2);
  const auto good = p2p::encode_signed_record(sample(key), key);
  struct Case {
    const char* name;
    // Called in the loop below. The lambdas capture by reference, so the keys and the good record
    // must outlive the table.
    std::function<base::Bytes()> bytes;
    p2p::NodeId filed_under;
  };
  const std::vector<Case> cases = {
      {"a flipped address byte",
       [&] {
         auto b = good;
         b[50] ^= 1;
         return b;
       },
       key.public_key()},
      {"a flipped signature byte",
       [&] {
         auto b = good;
         // The signature takes the last 64 bytes, so the final byte belongs to it.
         b.back() ^= 1;
         return b;
       },
       key.public_key()},
      {"filed under another id", [&] { return good; }, other.public_key()},
      {"signed by another key under the id", [&] { return p2p::encode_signed_record(sample(key), other); },
       key.public_key()},
      {"cut short", [&] { return base::Bytes(good.begin(), good.begin() + 40); }, key.public_key()},
      {"empty", [&] { return base::Bytes{}; }, key.public_key()},
      {"trailing bytes before the signature",
       [&] {
         // Re-signed with one byte more in the body: the form, not the signature, fails.
         auto body = base::Bytes(good.begin(), good.end() - 64);
         body.push_back(0);
         auto b = body;
         b.insert(b.end(), 64, 0);
         return b;
       },
       key.public_key()},
      {"larger than the bound",
       [&] {
         auto b = good;
         // Zeros fill the record up to one byte past the limit.
         b.resize(p2p::kMaxRecordSize + 1);
         return b;
       },
       key.public_key()},
  };
  for (const auto& c : cases) {
    auto decoded = p2p::decode_signed_record(c.bytes(), c.filed_under);
    EXPECT_FALSE(decoded.has_value()) << c.name;
  }
}

}  // namespace
