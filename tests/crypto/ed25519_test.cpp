/*
 * Tests Ed25519 key derivation, signing and verification. Fixed vectors go from seed to key pair
 * to signature and back through the verifier, then generated pairs check that altered inputs are
 * refused. The last test builds signatures that satisfy the curve equation and must still be
 * rejected, because their encoding or points are not acceptable.
 */
#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "hex_for_test.hpp"

namespace crypto_ed25519_test {

using crypto_test::from_hex;
using crypto_test::to_hex;

// All fields are hex, so the message "72" is a single byte. A signature is 64 bytes: the point R
// in the first half, the scalar S in the second.
struct Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 §7.1, tests 1 to 3.
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Views the first kKeySize bytes without copying or checking the length, so the buffer must hold
// at least that many and outlive the view.
crypto::KeyView key_view(const base::Bytes& bytes) { return crypto::KeyView(bytes.data(), crypto::kKeySize); }

TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const auto& v : kVectors) {
    const auto seed = from_hex(v.seed);
    const auto message = from_hex(v.message);
    const auto pair = crypto::Ed25519KeyPair::from_seed(key_view(seed));
    EXPECT_EQ(to_hex(pair.public_key()), v.public_key);
    EXPECT_EQ(to_hex(pair.seed().view()), v.seed);
    const auto signature = pair.sign(message);
    // Ed25519 derives its nonce from the seed and message, so signing gives the same bytes each
    // time and can be compared with a fixed text.
    EXPECT_EQ(to_hex(signature), v.signature);
    EXPECT_TRUE(crypto::ed25519_verify(pair.public_key(), message, signature));
  }
}

TEST(Ed25519, VerifyRefusesWrongMessageKeyOrSignature) {
  const auto pair = crypto::Ed25519KeyPair::generate();
  const auto other = crypto::Ed25519KeyPair::generate();
  EXPECT_NE(pair.public_key(), other.public_key());
  const auto message = base::to_bytes("quorvel-devcert-v1 payload");
  const auto signature = pair.sign(message);
  ASSERT_TRUE(crypto::ed25519_verify(pair.public_key(), message, signature));

  auto changed_message = message;
  changed_message.back() ^= 1;
  EXPECT_FALSE(crypto::ed25519_verify(pair.public_key(), changed_message, signature));
  EXPECT_FALSE(crypto::ed25519_verify(other.public_key(), message, signature));
  // The first and last byte of R, then the first and last byte of S.
  for (std::size_t at : {0u, 31u, 32u, 63u}) {
    auto changed = signature;
    changed[at] ^= 1;
    EXPECT_FALSE(crypto::ed25519_verify(pair.public_key(), message, changed)) << at;
  }
}

// The checks a lax verifier skips: each of these would pass one that only
// tests the group equation.
TEST(Ed25519, VerifyIsStrict) {
  // Public key and R both the identity point, S = 0: [0]B == R + [k]A holds for
  // every message.
  crypto::PublicKey identity{};
  // A point is encoded as its y coordinate in little-endian order with the sign of x in the top
  // bit. The identity has x = 0 and y = 1, hence a single 1 in byte 0.
  identity[0] = 1;
  crypto::Ed25519Signature forged{};
  // Sets R to the identity as well; the upper half, S, stays zero.
  forged[0] = 1;
  EXPECT_FALSE(crypto::ed25519_verify(identity, base::as_bytes("anything"), forged));

  // S + L (the group order) in place of S: the same scalar mod L, not canonical.
  const auto pair = crypto::Ed25519KeyPair::generate();
  const auto message = base::as_bytes("message");
  auto signature = pair.sign(message);
  // The group order L, little-endian like S, so both can be added from byte 0 upwards.
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Schoolbook addition with carry: 0xff + 0xed is 0x1ec, which stores 0xec and carries 1 into
    // the next byte.
    unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is just above 2^252, so the sum fits in 32 bytes. A carry left over would
  // mean a truncated sum, and the refusal below would then prove nothing about S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(crypto::ed25519_verify(pair.public_key(), message, signature));
}

}  // namespace crypto_ed25519_test
