/*
 * Tests X25519 key agreement: public keys derived from known secrets, the shared secret reached
 * from both sides, and the refusal of peer keys that would fix the result in advance. Computing a
 * shared secret returns a result that can fail, so the agreeing cases unwrap it and the refused
 * ones inspect its error.
 */
#include "crypto/x25519.hpp"

#include <gtest/gtest.h>

#include "hex_for_test.hpp"

namespace crypto_x25519_test {

using crypto_test::from_hex;
using crypto_test::to_hex;

// Borrows the first kKeySize bytes with no length check, so the buffer must be long enough and
// stay alive while the view is used.
crypto::KeyView key_of(const base::Bytes& bytes) { return crypto::KeyView(bytes.data(), crypto::kKeySize); }

// RFC 7748 §6.1.
TEST(X25519, MatchesRfc7748Vectors) {
  const auto alice_secret = from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bob_secret = from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  const auto alice = crypto::X25519KeyPair::from_secret(key_of(alice_secret));
  const auto bob = crypto::X25519KeyPair::from_secret(key_of(bob_secret));
  EXPECT_EQ(to_hex(alice.public_key()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key, and both must reach the same
  // fixed value.
  EXPECT_EQ(to_hex(alice.shared_secret(bob.public_key()).value().view()), shared);
  EXPECT_EQ(to_hex(bob.shared_secret(alice.public_key()).value().view()), shared);
}

TEST(X25519, GeneratedPairsAgree) {
  const auto a = crypto::X25519KeyPair::generate();
  const auto b = crypto::X25519KeyPair::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_EQ(to_hex(a.shared_secret(b.public_key()).value().view()),
            to_hex(b.shared_secret(a.public_key()).value().view()));
  // The public key depends on the secret alone, so a pair rebuilt from a stored secret keeps its
  // identity.
  EXPECT_EQ(crypto::X25519KeyPair::from_secret(a.secret()).public_key(), a.public_key());
}

// Points of small order make the shared secret all zero whatever our secret is.
TEST(X25519, RefusesLowOrderPeerKeys) {
  // Values are little-endian. The last row equals the field prime, a second encoding of 0, so
  // comparing the bytes with zero would not catch it.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, i.e. 0
  };
  // Any secret will do: X25519 clears its three lowest bits, making it a multiple of 8, and the
  // order of each listed point divides 8.
  const auto pair = crypto::X25519KeyPair::generate();
  for (const char* hex : low_order) {
    const auto peer = from_hex(hex);
    const auto shared = pair.shared_secret(key_of(peer));
    ASSERT_FALSE(shared) << hex;
    EXPECT_EQ(shared.error().message, crypto::kLowOrderKeyText);
    EXPECT_EQ(shared.error().kind, base::ErrorKind::InvalidInput);
  }
}

}  // namespace crypto_x25519_test
